/*
 * Checks the text handling of pellixctl in-process, with no broker and no tool process: reading
 * frames and remote bus arguments, writing status lines, recognising a sent frame's echo and
 * cleaning text for the terminal. The parsers and the status line are covered by tables whose rows
 * pair an input with its exact result, and an empty optional means the input is refused. A change
 * in accepted syntax or wording therefore shows up as one named row. The last test differs in
 * kind: it reads the tool's name while the process is exiting.
 */
#include <gtest/gtest.h>

#include "PellixCLI/Commands.h"
#include "PellixCLI/FrameSyntax.h"
#include "PellixCLI/Output.h"
#include "PellixCLI/TransmitWatcher.h"
#include "TestSupport/ExitWhileInUse.h"

using CANCore::CANFrame;
using CANCore::CANStatusEvent;
using PellixCLI::parseFrame;

namespace {

// Builds an expected frame from the parts the syntax can express; the three flags in the middle
// have no notation in it and stay false.
CANFrame frame(std::uint32_t id, bool extended, bool remote, std::vector<std::uint8_t> bytes) {
  return CANFrame(id, extended, remote, false, false, false, CANCore::CANPayload(bytes));
}

}  // namespace

TEST(ParseFrame, EveryRowOfTheSyntax) {
  struct Case {
    const char* text;
    std::optional<CANFrame> expected;
  };
  const std::vector<std::uint8_t> deadbeef{0xDE, 0xAD, 0xBE, 0xEF};
  // An identifier up to 7FF (11 bits) is standard, and 800 to 1FFFFFFF (29 bits) becomes extended
  // by itself; a leading x forces extended for small values, as in x123. Data needs whole pairs of
  // digits, so ABC is refused. Beyond eight bytes the rest is dropped: the ten bytes 01 to 0A give
  // 01 to 08. Each pair is parsed as a number of its own, which is why "+1" yields the byte 1.
  const Case cases[] = {
      {"123#DEADBEEF", frame(0x123, false, false, deadbeef)},
      {"123#deadbeef", frame(0x123, false, false, deadbeef)},
      {"x123#00", frame(0x123, true, false, {0})},
      {"X123#00", frame(0x123, true, false, {0})},
      {"7FF#", frame(0x7FF, false, false, {})},
      {"800#", frame(0x800, true, false, {})},
      {"1FFFFFFF#", frame(0x1FFFFFFF, true, false, {})},
      {"20000000#", std::nullopt},
      {"x20000000", std::nullopt},
      {"123", frame(0x123, false, false, {})},
      {"123#", frame(0x123, false, false, {})},
      {"123#R", frame(0x123, false, true, {})},
      {"123#r", frame(0x123, false, true, {})},
      {"123#ABC", std::nullopt},
      {"123#G0", std::nullopt},
      {"#11", std::nullopt},
      {"x#11", std::nullopt},
      {"123#11#22", std::nullopt},
      {"123#1#23", std::nullopt},
      {"123#0102030405060708090A", frame(0x123, false, false, {1, 2, 3, 4, 5, 6, 7, 8})},
      // Signs follow the standard unsigned parse: "+" allowed, "-" only before zero.
      {"+123#01", frame(0x123, false, false, {1})},
      {"-0#", frame(0, false, false, {})},
      {"-1#", std::nullopt},
      {"x+1#", frame(1, true, false, {})},
      {"123#+1", frame(0x123, false, false, {1})},
      {"123#-0", frame(0x123, false, false, {0})},
      {"123#-1", std::nullopt},
      {"+#", std::nullopt},
      {"123#++", std::nullopt},
      // Overflow: values that do not fit 32 bits, and 32-bit values above the extended range.
      {"FFFFFFFF#", std::nullopt},
      {"100000000#", std::nullopt},
      {"0000000000123#", frame(0x123, false, false, {})},
      {"FFFFFFFFFFFFFFFFFFFF#", std::nullopt},
      {"123#R0", std::nullopt},
      {"123 #00", std::nullopt},
      {"0x123#00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same expectation line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseFrame(c.text), c.expected);
  }
}

TEST(DescribeStatus, EveryRowOfTheStatusLine) {
  struct Case {
    CANStatusEvent event;
    const char* expected;
  };
  CANStatusEvent passive;
  passive.kind = CANStatusEvent::Kind::errorCounters;
  passive.busState = CANCore::CANBusState::passive;
  passive.rxErrors = 128;
  passive.txErrors = 0;
  // A default event has nothing to report and is described as housekeeping, so the other events in
  // this test show just what their own fields add.
  CANStatusEvent housekeeping;
  CANStatusEvent overrun;
  overrun.kind = CANStatusEvent::Kind::error;
  overrun.receiveOverrun = true;
  // Only one of the two counters is known here. The counters are printed as a pair or not at all,
  // so the line falls back to the name of the kind.
  CANStatusEvent rxOnly;
  rxOnly.kind = CANStatusEvent::Kind::errorCounters;
  rxOnly.rxErrors = 5;
  // Fills several fields at once to fix their order: bus state, error kind, overrun, then the
  // notice on an indented line of its own.
  CANStatusEvent busOff;
  busOff.kind = CANStatusEvent::Kind::error;
  busOff.busState = CANCore::CANBusState::busOff;
  busOff.errorKind = CANStatusEvent::ErrorKind::acknowledgement;
  busOff.receiveOverrun = true;
  busOff.notice = "nothing acknowledges";
  CANStatusEvent states[4];
  const char* stateLines[] = {"status: error-active", "status: error-warning", "status: error-passive",
                              "status: bus-off"};
  CANStatusEvent kinds[4];
  const char* kindLines[] = {"status: error", "status: errorCounters", "status: timestamp", "status: housekeeping"};
  // The index is cast to both enumerations, so the line tables above must follow the numeric order
  // of the enumerators 0 to 3. Reordering either enumeration breaks these rows.
  for (int i = 0; i < 4; ++i) {
    states[i].busState = static_cast<CANCore::CANBusState>(i);
    kinds[i].kind = static_cast<CANStatusEvent::Kind>(i);
  }
  // The transmit flag and the bus load are set but do not appear in the line; the error kind alone
  // is shown.
  CANStatusEvent arbitration;
  arbitration.errorKind = CANStatusEvent::ErrorKind::arbitrationLost;
  arbitration.errorOnTransmit = true;
  arbitration.busLoad = 0.5;

  const Case cases[] = {
      {passive, "status: error-passive  rx 128 tx 0"},
      {housekeeping, "status: housekeeping"},
      {overrun, "status: overrun"},
      {rxOnly, "status: errorCounters"},
      {busOff, "status: bus-off  acknowledgement  overrun\n         note: nothing acknowledges"},
      {states[0], stateLines[0]},
      {states[1], stateLines[1]},
      {states[2], stateLines[2]},
      {states[3], stateLines[3]},
      {kinds[0], kindLines[0]},
      {kinds[1], kindLines[1]},
      {kinds[2], kindLines[2]},
      {kinds[3], kindLines[3]},
      {arbitration, "status: arbitrationLost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(PellixCLI::describe(c.event), c.expected);
  }
}

TEST(RemoteBusArguments, ParsingTable) {
  using PellixProtocol::RemoteBusSummary;
  using T = RemoteBusSummary::Transport;
  struct Case {
    std::vector<std::string> args;
    std::optional<RemoteBusSummary> expected;
  };
  // Without options the transport is TCP and both ports are 20000. The port is whatever follows
  // the last colon if it parses as a number: [fe80::1]:3000 gives port 3000, while host:http stays
  // whole as the host. A local port that is missing or not a number leaves the default. No range
  // is checked at this stage, so h:-1 yields -1. One positional argument is the host, two are name
  // and host, and a third is ignored.
  const Case cases[] = {
      {{"rbus", "add", "lab", "10.0.0.5:20001", "--udp", "--local-port", "20002"},
       RemoteBusSummary{"lab", "10.0.0.5", 20001, T::udp, 20002}},
      {{"rbus", "add", "10.0.0.5", "--udp", "--local-port", "20002"},
       RemoteBusSummary{"", "10.0.0.5", 20000, T::udp, 20002}},
      {{"rbus", "add", "--local-port", "7", "host"}, RemoteBusSummary{"", "host", 20000, T::tcp, 7}},
      {{"rbus", "add", "host:"}, RemoteBusSummary{"", "host:", 20000, T::tcp, 20000}},
      {{"rbus", "add", "host:http"}, RemoteBusSummary{"", "host:http", 20000, T::tcp, 20000}},
      {{"rbus", "add", "host", "--local-port", "x"}, RemoteBusSummary{"", "host", 20000, T::tcp, 20000}},
      {{"rbus", "add", "host", "--local-port"}, RemoteBusSummary{"", "host", 20000, T::tcp, 20000}},
      {{"rbus", "add", "[fe80::1]:3000"}, RemoteBusSummary{"", "[fe80::1]", 3000, T::tcp, 20000}},
      {{"rbus", "add", "fe80::1"}, RemoteBusSummary{"", "fe80:", 1, T::tcp, 20000}},
      {{"rbus", "add", "a", "b:+5", "c"}, RemoteBusSummary{"a", "b", 5, T::tcp, 20000}},
      {{"rbus", "add", "h:99999999999999999999"}, RemoteBusSummary{"", "h:99999999999999999999", 20000, T::tcp, 20000}},
      {{"rbus", "add", "h:-1"}, RemoteBusSummary{"", "h", -1, T::tcp, 20000}},
      {{"rbus", "add"}, std::nullopt},
      {{"rbus", "add", "--udp"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The shortest row has just two arguments, so the third may be read only after checking the
    // size.
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "");
    EXPECT_EQ(PellixCLI::parseRemoteBusArguments(c.args), c.expected);
  }
}

TEST(IsEcho, ComparesOnlyWhatIdentifiesTheSentFrame) {
  const CANFrame sent = frame(0x123, false, false, {1, 2});
  CANFrame echo = sent;
  // Being marked as transmitted is what separates an echo from a frame another node happened to
  // send. The fields set below it may differ from the sent frame without spoiling the match.
  echo.isTransmit = true;
  echo.timestamp = 5;
  echo.sharedTimestamp = 6;
  echo.transmitterID = 9;
  echo.bitrateSwitch = true;
  EXPECT_TRUE(PellixCLI::isEcho(echo, sent));
  CANFrame lookalike = sent;  // same identifier, flags and data, but received from the bus
  EXPECT_FALSE(PellixCLI::isEcho(lookalike, sent));
  // Each variant starts again from the matching echo and changes one field, so a mismatch can be
  // traced to that field.
  CANFrame other = echo;
  other.data = CANCore::CANPayload({1, 3});
  EXPECT_FALSE(PellixCLI::isEcho(other, sent));
  other = echo;
  other.isExtended = true;
  EXPECT_FALSE(PellixCLI::isEcho(other, sent));
  other = echo;
  other.isRemote = true;
  EXPECT_FALSE(PellixCLI::isEcho(other, sent));
}

TEST(Printable, ControlCharactersFromThePeerNeverReachTheTerminal) {
  EXPECT_EQ(PellixCLI::printable("vcan0"), "vcan0");
  EXPECT_EQ(PellixCLI::printable("a\x1b[2Jb\tc\nd\x7f"), "a?[2Jb?c?d?");
  // The bytes C2 9B are the UTF-8 form of U+009B, a control character that some terminals treat
  // like an escape sequence. The two bytes are one character and so become a single "?".
  EXPECT_EQ(PellixCLI::printable("x\xc2\x9by"), "x?y");
  // Letters outside ASCII pass unchanged, so the filter has to work on characters; replacing bytes
  // above 7F would damage names like this one.
  EXPECT_EQ(PellixCLI::printable("Gr\xc3\xbc\xc3\x9f"), "Gr\xc3\xbc\xc3\x9f");
}

// A failure may be printed from a client thread while the program exits: the program's name it
// starts with is still there.
TEST(ToolName, StaysUsableWhileTheProcessExits) {
  // Copying into a string reads the whole name, so text that had already been released would be
  // noticed. At 24 characters the last path component is too long for the usual small-string
  // buffers.
  PellixTesting::expectUsableWhileExiting([] { (void)std::string(PellixCLI::toolName()); },
                                          [] { PellixCLI::setToolName("/opt/pellix/bin/pellixctl-of-a-long-name"); });
}
