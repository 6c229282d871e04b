/*
 * Drives PCANUSBDevice against a fake bulk transport that records what is sent and can fail a
 * command chosen by its index. A test queues buffers or replies on the transport, waits until the
 * receive loop has taken the buffers, and reads the resulting events from the device's stream.
 * Expected commands come from the PCANCommand functions, so these tests are about which commands
 * go out and in what order. In a first start, commands 0 to 5 configure the adapter, 6 to 13 write
 * the acceptance registers and 14 is bus on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "Concurrency/AsyncStream.h"
#include "DeviceTestSupport.h"
#include "FakeUSBBulkTransport.h"
#include "PCANUSB/PCANUSBDevice.h"
#include "PCANUSB/Protocol/PCANCodec.h"
#include "PCANUSB/Protocol/PCANProtocol.h"

namespace {

using namespace std::chrono_literals;
using CANCore::CANBitrate;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFilter;
using CANCore::CANFrame;
using CANCore::CANMode;
using CANCore::CANSendOptions;
using CANCore::CANStatusEvent;
using PCANUSB::PCANUSBDevice;
using PCANUSBTesting::Bytes;
using PCANUSBTesting::FakeUSBBulkTransport;
namespace PCANCommand = PCANUSB::PCANCommand;

std::vector<Bytes> acceptAll() { return PCANCommand::setAcceptanceFilter(0, 0, false); }

/// The start sequence before the acceptance registers.
std::vector<Bytes> configuration(std::uint16_t word, std::uint8_t silent) {
  return {PCANCommand::busOff(), PCANCommand::controllerMode(0x01), PCANCommand::bitrate(word),
          PCANCommand::errorRecords(0x06), PCANCommand::silentMode(silent), PCANCommand::externalVCC(false)};
}

// Bus on comes last, so the controller does not join the bus before its bit rate, silent mode and
// acceptance registers have been written.
std::vector<Bytes> startSequence(std::uint16_t word, std::uint8_t silent, std::vector<Bytes> registers = acceptAll()) {
  auto out = configuration(word, silent);
  out.insert(out.end(), registers.begin(), registers.end());
  out.push_back(PCANCommand::busOn());
  return out;
}

// Indexes count from 0, so after six configuration commands and eight register writes bus on is
// command 14. This has to follow any change to the sequence.
constexpr std::size_t busOnIndex = 6 + 8;  // configuration, eight registers, bus on

// Puts a zero byte and the record count before the records. The count is not worked out from the
// bytes, so a caller with more than one record must pass it.
Bytes rxMessage(std::initializer_list<std::uint8_t> records, std::uint8_t count = 1) {
  Bytes out;
  out.push_back(0x00);
  out.push_back(count);
  for (std::uint8_t byte : records) out.push_back(byte);
  return out;
}

// The transport is shared so that a test can inspect it while the device uses it. The device is
// declared last and so destroyed first, while the dump its environment writes to still exists.
struct Rig {
  std::shared_ptr<FakeUSBBulkTransport> transport = std::make_shared<FakeUSBBulkTransport>();
  AdapterTesting::DebugDump dump;
  std::unique_ptr<PCANUSBDevice> device;

  Rig() {
    AdapterChannel::AdapterEnvironment environment;
    environment.debugSink = dump.sink();
    device = std::make_unique<PCANUSBDevice>(transport, environment);
  }
  // Also runs after tests that closed the device themselves, so it relies on a second close doing
  // nothing.
  ~Rig() { device->close(); }
  // Returns nullopt both when the wait runs out and when the stream has ended; tests that care
  // about the difference also check isFinished. With 0ms it takes only what is already buffered.
  std::optional<CANEvent> nextEvent(std::chrono::milliseconds wait = 10s) {
    return device->events()->next(std::chrono::steady_clock::now() + wait);
  }
  /// Everything pushed so far has been delivered; nothing else is buffered.
  bool nothingBuffered() { return device->events()->next(std::chrono::steady_clock::now()) == std::nullopt; }
};

// Turns the exception into a value, so that a refusal can be compared whole. nullopt means that
// start succeeded.
std::optional<CANError> startError(PCANUSBDevice& device, const CANBitrate& rate, CANMode mode) {
  try {
    device.start(rate, mode);
  } catch (const CANException& e) {
    return e.error();
  }
  return std::nullopt;
}

// --- start ---------------------------------------------------------------------------------------

TEST(PCANStart, SendsTheSequenceAndReportsTheTiming) {
  struct Case {
    CANBitrate rate;
    CANMode mode;
    std::uint16_t word;
    std::uint8_t silent;
    CANCore::CANBitTimingSegments segments;
  };
  // Listen-only differs from normal mode in a single argument, that of the silent-mode command;
  // the bit-rate word and the reported timing stay the same.
  for (const Case& c : {Case{CANBitrate::kbps500, CANMode::normal, 0x001C, 0, {8000000, 1, 13, 2, 1}},
                        Case{CANBitrate::kbps500, CANMode::listenOnly, 0x001C, 1, {8000000, 1, 13, 2, 1}},
                        Case{CANBitrate::kbps95, CANMode::normal, 0xC34E, 0, {8000000, 4, 15, 5, 4}}}) {
    Rig rig;
    rig.device->start(c.rate, c.mode);
    EXPECT_EQ(rig.transport->commands(), startSequence(c.word, c.silent));
    EXPECT_TRUE(rig.device->isStarted());
    EXPECT_EQ(rig.device->bitrate(), c.rate);
    EXPECT_EQ(rig.device->bitTiming(), CANCore::CANBitTiming(c.segments));
    ASSERT_TRUE(rig.transport->waitForReads(1));
    EXPECT_EQ(rig.transport->lastReadLength(), 64u);
  }
}

// Once the controller is on the bus, frames can arrive at any moment, so a read has to be waiting
// before the bus-on command is sent.
TEST(PCANStart, TheReceiveLoopRunsBeforeBusOn) {
  Rig rig;
  rig.transport->awaitReaderAtBusOn = true;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_EQ(rig.transport->readerBeforeBusOn(), true);
}

// A refused rate or mode must leave the adapter untouched, so both checks run even before the
// bus-off command that opens the sequence.
TEST(PCANStart, RefusalsComeBeforeAnyCommand) {
  Rig rig;
  EXPECT_EQ(startError(*rig.device, CANBitrate(400000), CANMode::normal),
            CANError::bitrateNotSupported(CANBitrate(400000),
                                          "the classic PCAN-USB driver has no BTR0BTR1 constant for this rate"));
  EXPECT_EQ(startError(*rig.device, CANBitrate::fd500k2M, CANMode::normal)->kind, CANError::Kind::bitrateNotSupported);
  EXPECT_EQ(startError(*rig.device, CANBitrate::kbps500, CANMode::loopback),
            CANError::modeNotSupported(
                CANMode::loopback,
                "the classic PCAN-USB has no global loopback mode; use the loopback send option per frame instead"));
  // The rate is checked first.
  EXPECT_EQ(startError(*rig.device, CANBitrate(400000), CANMode::loopback)->kind, CANError::Kind::bitrateNotSupported);
  EXPECT_TRUE(rig.transport->commands().empty());
  EXPECT_FALSE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitrate(), std::nullopt);
}

class PCANStartFailure : public testing::TestWithParam<std::size_t> {};

TEST_P(PCANStartFailure, AFailingConfigurationCommandEndsStart) {
  Rig rig;
  const std::size_t failing = GetParam();
  // The code depends on the index, for example 0x103 for command 3, so the comparison below shows
  // that start passes on the error of exactly that command.
  const CANError error = CANError::transferFailed(static_cast<std::int32_t>(0x100 + failing));
  rig.transport->failCommandAt.emplace(failing, error);
  EXPECT_EQ(startError(*rig.device, CANBitrate::kbps500, CANMode::normal), error);
  EXPECT_EQ(rig.transport->commands().size(), failing + 1);  // nothing after it, nothing undone
  EXPECT_FALSE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitTiming(), std::nullopt);
  EXPECT_EQ(rig.device->bitrate(), std::nullopt);
  // The receive loop is not started until the configuration is through, so there is no loop to end
  // after these failures.
  EXPECT_EQ(rig.transport->reads(), 0);
  rig.device->stop();  // finds it stopped: no bus off
  EXPECT_EQ(rig.transport->commands().size(), failing + 1);
  rig.transport->failCommandAt.clear();
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_TRUE(rig.device->isStarted());
}

// Bus off, mode register, bit rate, error records, external supply (the silent-mode command, index
// 4, has its own rules).
INSTANTIATE_TEST_SUITE_P(EachCommand, PCANStartFailure, testing::Values(0u, 1u, 2u, 3u, 5u));

// In normal mode the adapter is meant to acknowledge frames anyway, so a refused silent-mode
// command does no harm and the rest of the sequence still goes out.
TEST(PCANStart, SilentModeErrorIsIgnoredInNormalMode) {
  Rig rig;
  rig.transport->failCommandAt.emplace(4, CANError::transferFailed(-9));
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_TRUE(rig.device->isStarted());
  EXPECT_EQ(rig.transport->commands(), startSequence(0x001C, 0));
}

TEST(PCANStart, ListenOnlyFailsWhenTheAdapterCannotGoSilent) {
  Rig rig;
  rig.transport->failCommandAt.emplace(4, CANError::transferFailed(-9));
  EXPECT_EQ(startError(*rig.device, CANBitrate::kbps500, CANMode::listenOnly),
            CANError::modeNotSupported(CANMode::listenOnly,
                                       "the PCAN-USB did not accept silent mode, so it would acknowledge frames on a "
                                       "bus it is only meant to observe"));
  // Nothing after the silent-mode command: the bus stays off.
  auto expected = configuration(0x001C, 1);
  // Keeps commands 0 to 4. The failing command is in the list too, because the transport records
  // it before the error comes back.
  expected.resize(5);
  EXPECT_EQ(rig.transport->commands(), expected);
  EXPECT_FALSE(rig.device->isStarted());
  EXPECT_EQ(rig.transport->reads(), 0);
  // A gone adapter is reported as gone, not as a mode it lacks.
  Rig gone;
  gone.transport->failCommandAt.emplace(4, CANError::disconnected());
  EXPECT_EQ(startError(*gone.device, CANBitrate::kbps500, CANMode::listenOnly), CANError::disconnected());
}

TEST(PCANStart, AcceptanceRegisterErrorsAreIgnoredAndEveryWriteIsSent) {
  Rig rig;
  // Fails commands 6, 8, 10 and 12, which write registers 16, 18, 20 and 22. If the first error
  // ended the loop, the seven writes after it would be missing below.
  for (std::size_t i = 6; i < 14; i += 2) rig.transport->failCommandAt.emplace(i, CANError::timedOut());
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_TRUE(rig.device->isStarted());
  EXPECT_EQ(rig.transport->commands(), startSequence(0x001C, 0));
}

// The receive loop is already running when bus on is sent, so this failure needs an undo that the
// configuration failures do not: end the loop, then send bus off.
TEST(PCANStart, AFailingBusOnUndoesTheStart) {
  Rig rig;
  rig.transport->failCommandAt.emplace(busOnIndex, CANError::timedOut());
  EXPECT_EQ(startError(*rig.device, CANBitrate::kbps500, CANMode::normal), CANError::timedOut());
  EXPECT_FALSE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitTiming(), std::nullopt);
  EXPECT_FALSE(rig.transport->readPending());  // the loop was ended, not left reading
  auto expected = startSequence(0x001C, 0);
  expected.push_back(PCANCommand::busOff());  // the undo takes the controller off the bus
  EXPECT_EQ(rig.transport->commands(), expected);
  // A later start runs the whole sequence again.
  rig.transport->failCommandAt.clear();
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_TRUE(rig.device->isStarted());
  // The list keeps growing over both attempts, so the first 16 entries are skipped: 15 from the
  // failed sequence and the bus off of the undo.
  const auto again = rig.transport->commands();
  EXPECT_EQ(std::vector<Bytes>(again.begin() + static_cast<std::ptrdiff_t>(expected.size()), again.end()),
            startSequence(0x001C, 0));
}

// Starting a started device is no error, even with another rate and mode; the new values are
// simply ignored. To change them, a caller has to stop first.
TEST(PCANStart, ASecondStartSendsNothingAndKeepsTheRate) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  const auto sent = rig.transport->commands().size();
  rig.device->start(CANBitrate::kbps250, CANMode::listenOnly);
  EXPECT_EQ(rig.transport->commands().size(), sent);
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);
}

// --- hardware filter -------------------------------------------------------------------------------

TEST(PCANFilter, RegistersFollowTheFilterListAtEveryStart) {
  struct Case {
    const char* name;
    std::vector<CANFilter> filters;
    std::vector<Bytes> registers;
  };
  // A single filter that is not inverted goes into the registers. One code and mask cannot express
  // two separate ids or an inverted match exactly, so in those cases the registers accept all and
  // the software filter does the sorting.
  const std::vector<Case> cases{
      {"none", {}, acceptAll()},
      {"one_standard", {CANFilter{0x123, 0x7FF, false, false}}, PCANCommand::setAcceptanceFilter(0x123, 0x7FF, false)},
      {"one_extended",
       {CANFilter{0x01ABCDEF, 0x1FFFFFFF, true, false}},
       PCANCommand::setAcceptanceFilter(0x01ABCDEF, 0x1FFFFFFF, true)},
      {"two", {CANFilter::exact(0x100), CANFilter::exact(0x200)}, acceptAll()},
      {"inverted", {CANFilter{0x123, 0x7FF, false, true}}, acceptAll()},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.device->setFilters(c.filters);
    EXPECT_TRUE(rig.transport->commands().empty()) << c.name;  // the registers change at the next start
    rig.device->start(CANBitrate::kbps500, CANMode::normal);
    EXPECT_EQ(rig.transport->commands(), startSequence(0x001C, 0, c.registers)) << c.name;
  }
}

// The eight writes go out even when the filter list is empty. Without them the registers could
// keep the match on 0x123 from the first start and hold back other frames in the second.
TEST(PCANFilter, ARestrictiveFilterDoesNotOutliveItsStart) {
  Rig rig;
  rig.device->setFilters({CANFilter::exact(0x123)});
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.device->stop();
  rig.device->setFilters({});
  const auto before = rig.transport->commands().size();
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  const auto commands = rig.transport->commands();
  EXPECT_EQ(std::vector<Bytes>(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end()),
            startSequence(0x001C, 0, acceptAll()));
}

TEST(PCANFilter, TheSoftwareFilterStillAppliesWhenTheRegistersAcceptAll) {
  Rig rig;
  rig.device->setFilters({CANFilter::exact(0x100), CANFilter::exact(0x200)});
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // 0x100, 0x300 (rejected), 0x200.
  rig.transport->push(rxMessage({0x00, 0x00, 0x20, 0x00, 0x01,  //
                                 0x00, 0x00, 0x60, 0x02,        //
                                 0x00, 0x00, 0x40, 0x03},
                                3));
  // The ids above are stored low byte first and shifted up by five, so 0x00, 0x20 is 0x2000 >> 5 =
  // 0x100. Draining has to come first, because the loop below reads with 0ms and would stop early
  // if a frame were still on its way.
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  std::vector<std::uint32_t> ids;
  while (auto event = rig.nextEvent(0ms)) ids.push_back(std::get<CANFrame>(*event).id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x100, 0x200}));
  EXPECT_EQ(rig.device->statistics()->rxFrames, 3u);  // counted before the filter
}

// --- send ------------------------------------------------------------------------------------------

TEST(PCANSend, LoopbackAsksForSelfReceptionAndTheEchoIsNotCountedAsReceived) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  const CANFrame f(0x123, false, false, false, false, false, {0x01, 0x02});
  rig.device->send(f, CANSendOptions::loopback());
  ASSERT_EQ(rig.transport->messages().size(), 1u);
  EXPECT_EQ(rig.transport->messages()[0], PCANUSB::PCANEncoder::encode(f, 0, CANSendOptions::loopback()));
  // With two data bytes, index 7 is the byte right after the data. Loopback puts 0x80 there, and
  // the echo below ends with the same value. Its id bytes 0x61, 0x24 give 0x2461 >> 5 = 0x123.
  EXPECT_EQ(rig.transport->messages()[0][7], 0x80);
  // The adapter's echo.
  rig.transport->push(rxMessage({0x02, 0x61, 0x24, 0x00, 0x01, 0x01, 0x02, 0x80}));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  const auto event = rig.nextEvent();
  ASSERT_TRUE(event);
  const auto& echo = std::get<CANFrame>(*event);
  EXPECT_TRUE(echo.isTransmit);
  EXPECT_EQ(echo.id, 0x123u);
  const auto stats = rig.device->statistics();
  EXPECT_EQ(stats->txFrames, 1u);
  EXPECT_EQ(stats->rxFrames, 0u);
}

TEST(PCANSend, TheSequenceWrapsAndARefusedFrameKeepsIt) {
  Rig rig;
  // These frames carry the numbers 0 to 254 in their last byte, which leaves 255 as the next one.
  // The refused frames must not use it up, so the next good frame carries 255 and the one after it
  // wraps to 0.
  for (int i = 0; i < 255; ++i) rig.device->send(CANFrame(0x1));
  EXPECT_EQ(rig.device->txSequence(), 255);
  // 0x800 needs twelve bits, one more than a standard id has.
  EXPECT_THROW(rig.device->send(CANFrame(0x800)), CANException);
  EXPECT_THROW(rig.device->send(CANFrame(0x1, false, false, true)), CANException);
  EXPECT_EQ(rig.device->txSequence(), 255);
  rig.device->send(CANFrame(0x1));
  rig.device->send(CANFrame(0x1));
  const auto messages = rig.transport->messages();
  ASSERT_EQ(messages.size(), 257u);
  EXPECT_EQ(messages[0][63], 0);
  EXPECT_EQ(messages[255][63], 255);
  EXPECT_EQ(messages[256][63], 0);
  EXPECT_EQ(rig.device->statistics()->txFrames, 257u);  // a stopped channel still writes
}

TEST(PCANSend, AWriteErrorIsThrownAndNotCounted) {
  Rig rig;
  rig.transport->sendError = CANError::timedOut();
  try {
    rig.device->send(CANFrame(0x1));
    FAIL();
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::timedOut());
  }
  EXPECT_EQ(rig.device->statistics()->txFrames, 0u);
}

// --- receive ---------------------------------------------------------------------------------------

TEST(PCANReceive, StatusRecordsBecomeEventsAndAreNeverFiltered) {
  Rig rig;
  rig.device->setFilters({CANFilter::exact(0x100)});
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // The first six bytes are a record of type 5, bus event, which arrives as error counters. The
  // other three are one of type 1, error, whose last byte 0x10 is reported as bus off. Neither
  // carries a CAN id, so the filter on 0x100 must let both through.
  rig.transport->push(rxMessage({0x43, 0x05, 0x00, 0x00, 0x05, 0x06,  //
                                 0x40, 0x01, 0x10},
                                2));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  auto event = rig.nextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANStatusEvent>(*event).kind, CANStatusEvent::Kind::errorCounters);
  event = rig.nextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANStatusEvent>(*event).busState, CANCore::CANBusState::busOff);
  EXPECT_EQ(rig.device->statistics()->busOffs, 1u);
}

// The decoder reports a bus state only when it changes, so it has to remember the last one. If it
// were kept across a restart, the first report of the new run would be lost.
TEST(PCANReceive, EachStartDecodesWithAFreshDecoder) {
  Rig rig;
  const Bytes active = rxMessage({0x40, 0x01, 0x00});
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(active);
  rig.transport->push(active);  // the same state again: nothing
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  ASSERT_TRUE(rig.nextEvent());
  EXPECT_TRUE(rig.nothingBuffered());
  rig.device->stop();
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(active);  // a new start remembers no state
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  EXPECT_TRUE(rig.nextEvent());
}

TEST(PCANReceive, DebugDumpLinePerBuffer) {
  Rig rig;
  ::setenv("PCAN_DEBUG_RX", "", 1);
  // The variable is gone as soon as start returns, yet the lines still appear, so it is read
  // during start and not for each buffer.
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  ::unsetenv("PCAN_DEBUG_RX");
  rig.transport->push(Bytes{0x02, 0x00, 0xAB});
  rig.transport->push(Bytes{});
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  // Closing ends the receive loop, so nothing is added to the dump while it is compared.
  rig.device->close();
  EXPECT_EQ(rig.dump.lines(), (std::vector<std::string>{"RX[3] 02 00 AB\n", "RX[0] \n"}));
}

TEST(PCANReceive, NoDumpWithoutTheVariable) {
  Rig rig;
  ::unsetenv("PCAN_DEBUG_RX");
  ::setenv("CANABLE_DEBUG_RX", "1", 1);  // another driver's variable does not count
  // The first unset clears a value inherited from the shell that runs the tests, which would
  // otherwise turn the dump on.
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  ::unsetenv("CANABLE_DEBUG_RX");
  rig.transport->push(Bytes{0x01});
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  rig.device->close();
  EXPECT_TRUE(rig.dump.lines().empty());
}

// A lost adapter ends the event stream without resetting the device, so isStarted does not tell
// whether the adapter is still there; the end of the stream does. The frame queued before the
// error is still delivered.
TEST(PCANReceive, DisconnectionEndsTheStreamButTheDeviceStaysStarted) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(rxMessage({0x00, 0x00, 0x20, 0x00, 0x01}));
  rig.transport->push(CANError::disconnected());
  ASSERT_TRUE(rig.nextEvent());
  EXPECT_EQ(rig.nextEvent(), std::nullopt);
  EXPECT_TRUE(rig.device->events()->isFinished());
  EXPECT_TRUE(rig.device->isStarted());
}

// --- stop and close --------------------------------------------------------------------------------

TEST(PCANStopClose, StopEndsTheReadLoopBeforeBusOff) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // Makes sure a read is pending; otherwise there might be nothing to cancel and the log below
  // would depend on timing.
  ASSERT_TRUE(rig.transport->waitForReads(1));
  rig.device->stop();
  const auto log = rig.transport->log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "read-cancelled");
  EXPECT_EQ(log.back(), "cmd");
  EXPECT_EQ(rig.transport->commands().back(), PCANCommand::busOff());
  EXPECT_FALSE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitTiming(), std::nullopt);
  // The rate outlives the stop while the timing does not, so a value from bitrate() is no sign
  // that the channel is running.
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);
  const auto sent = rig.transport->commands().size();
  rig.device->stop();
  EXPECT_EQ(rig.transport->commands().size(), sent);
}

TEST(PCANStopClose, CloseQuiescesClosesAndFinishesTheStreamOnce) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  ASSERT_TRUE(rig.transport->waitForReads(1));
  // Close goes through the same steps as stop and then closes the transport. That order is needed
  // because bus off cannot be sent over a closed transport.
  rig.device->close();
  auto log = rig.transport->log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"read-cancelled", "cmd", "close"}));
  EXPECT_EQ(rig.transport->commands().back(), PCANCommand::busOff());
  EXPECT_EQ(rig.nextEvent(), std::nullopt);
  EXPECT_TRUE(rig.device->events()->isFinished());
  rig.device->close();
  EXPECT_EQ(rig.transport->log().size(), log.size());
  EXPECT_EQ(rig.transport->closeCount(), 1);
  EXPECT_EQ(startError(*rig.device, CANBitrate::kbps500, CANMode::normal), CANError::disconnected());
}

// Unlike stop, close sends bus off even if start never ran. The command fails here, and close
// still has to go on and close the transport, or the transport would stay open.
TEST(PCANStopClose, CloseOfANeverStartedDeviceSendsBusOffAndSwallowsItsError) {
  Rig rig;
  rig.transport->failCommandAt.emplace(0, CANError::timedOut());
  EXPECT_NO_THROW(rig.device->close());
  EXPECT_EQ(rig.transport->commands(), std::vector<Bytes>{PCANCommand::busOff()});
  EXPECT_EQ(rig.transport->closeCount(), 1);
}

TEST(PCANStopClose, DestructionCloses) {
  auto transport = std::make_shared<FakeUSBBulkTransport>();
  {
    // The test holds its own reference to the transport, so it can still count the close after
    // this scope has destroyed the started device.
    PCANUSBDevice device(transport);
    device.start(CANBitrate::kbps500, CANMode::normal);
    ASSERT_TRUE(transport->waitForReads(1));
  }
  EXPECT_EQ(transport->closeCount(), 1);
}

// --- queries ---------------------------------------------------------------------------------------

TEST(PCANQueries, SerialNumberDeviceIDAndLED) {
  Rig rig;
  rig.transport->pushReply(Bytes{0x06, 0x01, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(rig.device->serialNumber(), 0x12345678u);
  // Three bytes are enough although 16 are asked for: a reply is judged by the bytes its value
  // needs, not by its full length.
  rig.transport->pushReply(Bytes{0x04, 0x01, 0x2A});
  EXPECT_EQ(rig.device->deviceID(), 0x2A);
  rig.device->setLED(true);
  rig.device->setLED(false);
  EXPECT_EQ(rig.transport->commands(), (std::vector<Bytes>{PCANCommand::readSerialNumber(), PCANCommand::readDeviceID(),
                                                           PCANCommand::led(true), PCANCommand::led(false)}));
  EXPECT_EQ(rig.transport->replyLengths(), (std::vector<std::size_t>{16, 16}));
}

TEST(PCANQueries, MalformedRepliesAndTransportErrors) {
  Rig rig;
  auto errorOf = [](auto&& call) -> std::optional<CANError> {
    try {
      call();
    } catch (const CANException& e) {
      return e.error();
    }
    return std::nullopt;
  };
  // One byte too short, so the parser finds no number and the device reports a protocol error. A
  // transport error, as further down, comes through unchanged.
  rig.transport->pushReply(Bytes{0x06, 0x01, 0x78, 0x56, 0x34});
  EXPECT_EQ(errorOf([&] { rig.device->serialNumber(); }), CANError::protocolError("malformed serial-number response"));
  rig.transport->pushReply(Bytes{0x04, 0x01});
  EXPECT_EQ(errorOf([&] { rig.device->deviceID(); }), CANError::protocolError("malformed device-id response"));
  rig.transport->pushReply(CANError::transferFailed(7));
  EXPECT_EQ(errorOf([&] { rig.device->deviceID(); }), CANError::transferFailed(7));
  // The index counts all commands on this transport: the three queries above used 0 to 2, so the
  // LED command is number 3.
  rig.transport->failCommandAt.emplace(3, CANError::timedOut());
  EXPECT_EQ(errorOf([&] { rig.device->setLED(true); }), CANError::timedOut());
}

TEST(PCANQueries, CapabilitiesAndSupportedRates) {
  Rig rig;
  EXPECT_EQ(PCANUSBDevice::deviceCapabilities(),
            CANCore::CANChannelCapabilities(true, false, {CANMode::normal, CANMode::listenOnly},
                                            CANCore::CANFilterSupport::hardwareOffload, true));
  EXPECT_EQ(rig.device->capabilities(), PCANUSBDevice::deviceCapabilities());
  // The result keeps the order of the candidates and is not sorted. fd500k2M and 400000 drop out
  // because they have no BTR0BTR1 word.
  std::vector<CANBitrate> candidates{CANBitrate::fd500k2M, CANBitrate(400000), CANBitrate::kbps5, CANBitrate::kbps1000,
                                     CANBitrate::kbps83};
  EXPECT_EQ(rig.device->supportedRates(candidates),
            (std::vector<CANBitrate>{CANBitrate::kbps5, CANBitrate::kbps1000, CANBitrate::kbps83}));
  EXPECT_EQ(rig.device->supportedRates(CANBitrate::standardRates()), CANBitrate::standardRates());
  EXPECT_TRUE(rig.transport->commands().empty());
  const auto stats = rig.device->statistics();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->rxFrames, 0u);
}

}  // namespace
