// Golden byte vectors of every message, both directions, and the readers' tolerances.

#include <gtest/gtest.h>

#include <cmath>

#include "PellixProtocol/Message.h"
#include "TestSupport.h"

using namespace PellixProtocol;
using namespace CANCore;
using namespace PellixProtocolTests;
using M = PellixMessage;

namespace {

// On the wire this is 00 00 01 23 for the identifier, 00 for the flags, 02 for the length and then
// 01 02. Many of the vectors below contain these eight bytes.
CANFrame classicFrame() { return CANFrame(0x123, false, false, false, false, false, CANPayload{0x01, 0x02}); }

// A device with its optional fields filled in. The location and the serial number give the flag
// byte 03 after the product identifier, and each follows the flags in that order.
CANDeviceInfo sampleDevice() {
  CANDeviceInfo info;
  info.name = "d";
  info.model = "m";
  info.vendorID = 0x0C72;
  info.productID = 0x000C;
  info.locationID = 0x1A2B0000;
  info.serialNumber = "S1";
  info.handle = 5;
  info.capabilities.bitrateIsConfigurable = true;
  info.capabilities.supportsCANFD = false;
  // The golden vector carries 02 00 01, two modes with normal first, so the order on the wire is
  // not the order written here.
  info.capabilities.modes = {CANMode::listenOnly, CANMode::normal};
  info.capabilities.filtering = CANFilterSupport::software;
  // With the configurable bit rate this gives the capability flags 05; CAN FD, the bit between
  // them, is off.
  info.capabilities.reportsStatistics = true;
  return info;
}

// Leaves location, serial number and capabilities at their defaults. The defaults encode as 01 01
// 00 00, and the tolerance tests compare against this device when the capabilities on the wire
// can't be read.
CANDeviceInfo plainDevice() {
  CANDeviceInfo info;
  info.name = "d";
  info.model = "m";
  info.vendorID = 0x0C72;
  info.productID = 0x000C;
  info.handle = 5;
  return info;
}

// Fills in every optional part of a status event, so its flag byte is 7F. The overrun is carried
// by its flag alone, while the other six flagged fields add their values after the flag byte.
CANStatusEvent fullStatus() {
  CANStatusEvent s;
  s.kind = CANStatusEvent::Kind::error;
  s.busState = CANBusState::passive;
  s.rxErrors = 128;
  // A negative count checks that the sign survives: it goes out as FF FF FF FF.
  s.txErrors = -1;
  s.receiveOverrun = true;
  s.busLoad = 0.5;
  s.timestamp = 3;
  s.notice = "n";
  s.errorKind = CANStatusEvent::ErrorKind::stuff;
  // The direction takes one byte at the very end: 02 for false, 01 for true. It follows the error
  // kind, which is 03 for stuff.
  s.errorOnTransmit = false;
  return s;
}

// Statistics with their optional parts present, giving the flag byte 1F. Neighbouring counters
// have different values, so two fields swapped in the encoder or the decoder would show.
CANChannelStats fullStats() {
  CANChannelStats s;
  s.rxFrames = 1;
  s.txFrames = 2;
  s.rxFramesPerSecond = 1.0;
  s.txFramesPerSecond = 0.0;
  s.overruns = 3;
  // Encoded as two doubles and a source byte: 0.25 is 3F D0 and zeros, 125000.0 is 40 FE 84 80 and
  // zeros, and hardware is 01.
  s.busLoad = CANBusLoad{0.25, 125000.0, CANBusLoadSource::hardware};
  s.busState = CANBusState::warning;
  s.rxErrors = 5;
  s.txErrors = 6;
  s.busErrors = 1;
  s.arbitrationLosses = 2;
  s.errorWarnings = 3;
  s.errorPassives = 4;
  s.busOffs = 5;
  return s;
}

// A row with just its handle and name. The other fields keep their defaults, which encode as four
// zero bytes after the name.
BusStatus row(std::uint64_t handle, std::string name) {
  BusStatus r;
  r.handle = handle;
  r.name = std::move(name);
  return r;
}

// One message with its expected bytes. The bars in the text separate fields for the reader and do
// not reach the comparison.
struct Golden {
  const char* name;
  PellixMessage message;
  const char* hex;
};

std::vector<Golden> goldens() {
  BusStatus first = row(1, "a");
  first.onBus = true;
  first.mode = CANMode::listenOnly;
  first.unreachable = "u";
  first.reachability = BusReachability::reachable;
  // The link-loss record does not travel inside its row. The rows come first, then one block per
  // row in the same order: 01, 00 00 00 03, the double 2.0 and the string "x" for this row, and a
  // single 00 for the second.
  first.lastLinkLoss = LinkLossRecord{3, 2.0, "x"};
  const BusStatus second = row(2, "b");

  CANFrame shared = classicFrame();
  // The shared timestamp belongs to the event's trailer after the frame: flag 01, eight bytes,
  // then 00 because the frame is not a transmission.
  shared.sharedTimestamp = 0x10;
  CANFrame sent = classicFrame();
  // The frame's own timestamp is part of the frame: it sets flag 20 and adds eight bytes behind
  // the data. The trailer then reads 00 for no shared timestamp, 01 for a transmission, and 01 00
  // 00 00 09 for the transmitter.
  sent.timestamp = 1;
  sent.isTransmit = true;
  sent.transmitterID = 9;
  CANFrame sentAnonymous = classicFrame();
  // A transmission whose sender is not known, so its trailer is 00 01 00.
  sentAnonymous.isTransmit = true;

  // The segments are written as five 32-bit numbers, 40000000 being 02 62 5A 00. A flag follows
  // for the data phase: 00 here, and 01 with five more numbers for fdTiming.
  CANBitTiming timing{CANBitTimingSegments{40000000, 5, 13, 2, 1}, std::nullopt};
  CANBitTiming fdTiming{CANBitTimingSegments{40000000, 5, 13, 2, 1}, CANBitTimingSegments{40000000, 1, 15, 4, 4}};

  // Numbers are big-endian and strings carry a two-byte count. A bit rate of 500000 is 00 07 A1 20
  // and a flag byte; the FD rate sets that byte to 01 and adds 2000000 as 00 1E 84 80. Encoders
  // write 00 for an absent optional field instead of leaving it out, which the test with trailing
  // bytes depends on.
  return {
      {"hello", M::Hello{0x0208, "dump"}, "01 02 08 00 04 64 75 6D 70"},
      {"watchDevices", M::WatchDevices{}, "02"},
      {"openChannel", M::OpenChannel{0x0102030405060708, true}, "03 01 02 03 04 05 06 07 08 01"},
      {"start", M::Start{}, "04"},
      {"stop", M::Stop{}, "05"},
      {"send", M::Send{classicFrame(), CANSendOptions::loopback()}, "06 00 00 01 23 00 02 01 02 01"},
      {"sendAllOptionBits", M::Send{classicFrame(), CANSendOptions{0xFF}}, "06 00 00 01 23 00 02 01 02 FF"},
      {"setFilters",
       M::SetFilters{{CANFilter{0x100, 0x7FF, false, false}, CANFilter{0x18DAF110, 0x1FFFFFFF, true, true}}},
       "07 00 02 | 00 00 01 00 00 00 07 FF 00 | 18 DA F1 10 1F FF FF FF 03"},
      {"setFiltersEmpty", M::SetFilters{}, "07 00 00"},
      {"requestStatistics", M::RequestStatistics{}, "08"},
      {"close", M::Close{}, "09"},
      {"addVirtualBus", M::AddVirtualBus{"vcan1"}, "0A 00 05 76 63 61 6E 31"},
      {"removeVirtualBus", M::RemoveVirtualBus{"vcan1"}, "0B 00 05 76 63 61 6E 31"},
      {"listVirtualBuses", M::ListVirtualBuses{}, "0C"},
      {"addRemoteBus", M::AddRemoteBus{RemoteBusSummary{"r", "h", 20000, RemoteBusSummary::Transport::udp, 0}},
       "0D 00 01 72 00 01 68 4E 20 00 00 00"},
      {"removeRemoteBus", M::RemoveRemoteBus{"r"}, "0E 00 01 72"},
      {"listRemoteBuses", M::ListRemoteBuses{}, "0F"},
      {"listBusStatus", M::ListBusStatus{}, "10"},
      {"listBusHealth", M::ListBusHealth{}, "11"},
      {"helloAck", M::HelloAck{0x0208, 7, 1.5, 42},
       "80 02 08 | 00 00 00 00 00 00 00 07 | 3F F8 00 00 00 00 00 00 | 01 00 00 00 2A"},
      {"helloAckNoTransmitter", M::HelloAck{0x0208, 7, 1.5, std::nullopt},
       "80 02 08 | 00 00 00 00 00 00 00 07 | 3F F8 00 00 00 00 00 00 | 00"},
      {"deviceEventConnected", M::DeviceEvent{CANDeviceEvent::connected(sampleDevice())},
       "81 00 | 00 01 64 | 00 01 6D | 0C 72 | 00 0C | 03 | 1A 2B 00 00 | 00 02 53 31 | 00 00 00 00 00 00 00 05 |"
       " 05 02 00 01 01"},
      {"deviceEventDisconnected", M::DeviceEvent{CANDeviceEvent::disconnected(plainDevice())},
       "81 01 | 00 01 64 | 00 01 6D | 0C 72 | 00 0C | 00 | 00 00 00 00 00 00 00 05 | 01 01 00 00"},
      {"eventFrame", M::Event{CANEvent{shared}},
       "82 00 | 00 00 01 23 00 02 01 02 | 01 00 00 00 00 00 00 00 10 | 00"},
      {"eventFrameTransmit", M::Event{CANEvent{sent}},
       "82 00 | 00 00 01 23 20 02 01 02 00 00 00 00 00 00 00 01 | 00 | 01 | 01 00 00 00 09"},
      {"eventFrameTransmitAnonymous", M::Event{CANEvent{sentAnonymous}},
       "82 00 | 00 00 01 23 00 02 01 02 | 00 | 01 | 00"},
      {"eventStatus", M::Event{CANEvent{fullStatus()}},
       "82 01 | 00 7F 02 00 00 00 80 FF FF FF FF 3F E0 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 01 6E |"
       " 00 | 00 | 03 | 02"},
      {"statisticsAbsent", M::Statistics{std::nullopt}, "83 00"},
      {"statistics", M::Statistics{fullStats()},
       "83 01 | 00 00 00 00 00 00 00 01 | 00 00 00 00 00 00 00 02 | 3F F0 00 00 00 00 00 00 |"
       " 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 03 | 1F |"
       " 3F D0 00 00 00 00 00 00 40 FE 84 80 00 00 00 00 01 | 01 | 00 00 00 05 | 00 00 00 06 |"
       " 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03"
       " 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 05"},
      {"errorOpenFailed", M::Error{CANError::openFailed(-1)}, "84 02 FF FF FF FF"},
      {"errorModeNotSupported", M::Error{CANError::modeNotSupported(CANMode::listenOnly, "x")}, "84 0D 01 00 01 78"},
      {"errorBitrateNotSupported", M::Error{CANError::bitrateNotSupported(CANBitrate::fd500k2M, "r")},
       "84 0C 00 07 A1 20 01 00 1E 84 80 00 01 72"},
      {"errorDisconnected", M::Error{CANError::disconnected()}, "84 09"},
      {"errorPermissionDenied", M::Error{CANError::permissionDenied("p")}, "84 0B 00 01 70"},
      {"virtualBusList", M::VirtualBusList{{"a", "bc"}}, "85 00 02 00 01 61 00 02 62 63"},
      {"ok", M::Ok{}, "86"},
      {"remoteBusList", M::RemoteBusList{{RemoteBusSummary{"r", "h", 20000, RemoteBusSummary::Transport::tcp, 0}}},
       "87 00 01 00 01 72 00 01 68 4E 20 01 00 00"},
      {"busStatusList", M::BusStatusList{{first, second}},
       "88 00 02 | 00 00 00 00 00 00 00 01 00 01 61 01 01 01 00 01 75 01 |"
       " 00 00 00 00 00 00 00 02 00 01 62 00 00 00 00 |"
       " 01 00 00 00 03 40 00 00 00 00 00 00 00 00 01 78 | 00"},
      {"busMode", M::BusMode{1, CANMode::normal, CANBitrate::kbps500, timing},
       "89 00 00 00 00 00 00 00 01 00 | 01 00 07 A1 20 00 |"
       " 01 02 62 5A 00 00 00 00 05 00 00 00 0D 00 00 00 02 00 00 00 01 00"},
      {"busModeFD", M::BusMode{1, CANMode::loopback, CANBitrate::fd500k2M, fdTiming},
       "89 00 00 00 00 00 00 00 01 02 | 01 00 07 A1 20 01 00 1E 84 80 |"
       " 01 02 62 5A 00 00 00 00 05 00 00 00 0D 00 00 00 02 00 00 00 01"
       " 01 02 62 5A 00 00 00 00 01 00 00 00 0F 00 00 00 04 00 00 00 04"},
      {"busModeBare", M::BusMode{1, CANMode::listenOnly, std::nullopt, std::nullopt},
       "89 00 00 00 00 00 00 00 01 01 00 00"},
      {"busHealthList",
       M::BusHealthList{{BusHealthEntry{1, "a", BusHealth{BusHealth::Severity::error, "s"}},
                         BusHealthEntry{2, "b", BusHealth::ok()}}},
       "8A 00 02 | 00 00 00 00 00 00 00 01 00 01 61 03 01 00 01 73 | 00 00 00 00 00 00 00 02 00 01 62 00 00"},
      {"transmitter", M::Transmitter{PellixTransmitter{9, "t", 1234}}, "8B 00 00 00 09 00 01 74 01 00 00 04 D2"},
      {"transmitterNoProcess", M::Transmitter{PellixTransmitter{9, "t", std::nullopt}},
       "8B 00 00 00 09 00 01 74 00"},
  };
}

}  // namespace

TEST(MessageGolden, EncodesAndDecodesEveryMessageKind) {
  // A set, because several vectors share a tag: hello acknowledgement, events and errors each
  // appear more than once.
  std::set<PellixMessageTag> covered;
  for (const auto& golden : goldens()) {
    SCOPED_TRACE(golden.name);
    // Compares text, so a failure shows both byte strings. Passing the expected text through
    // bytes() and hex() brings it into the same spacing.
    EXPECT_EQ(hex(golden.message.encoded()), hex(bytes(golden.hex)));
    EXPECT_EQ(PellixMessage::decode(bytes(golden.hex)), golden.message);
    covered.insert(golden.message.tag());
  }
  // Tags 1 to 17 and 128 to 139 make 17 + 12 = 29. A new message kind needs a vector above and a
  // new count here.
  EXPECT_EQ(covered.size(), 29u) << "every tag has a golden vector";
}

TEST(MessageGolden, BytesAfterTheLastKnownFieldAreIgnored) {
  for (const auto& golden : goldens()) {
    SCOPED_TRACE(golden.name);
    // 00 and 01 look like presence flags, so they would be picked up if an encoder left out the
    // flag of an absent field. For example, busModeBare ends in two explicit zeros, and an extra
    // 01 behind them must not be read as the start of a bit rate.
    for (const char* extra : {"00", "01", "FF FF FF FF", "01 02 03 04 05 06 07 08 09 0A 0B 0C"}) {
      EXPECT_EQ(PellixMessage::decode(concat(bytes(golden.hex), bytes(extra))), golden.message) << extra;
    }
  }
}

TEST(MessageGolden, EveryTruncationOfAGoldenVectorFailsCleanlyOrDecodesATolerantPrefix) {
  // Cutting a message anywhere either raises truncated (or invalidString for a cut string) or
  // gives a message the tolerance rules allow; it never reads past the cut.
  for (const auto& golden : goldens()) {
    const auto full = bytes(golden.hex);
    // A cut of 0 tests the empty input. The full length is left out, since that is the unharmed
    // message.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      // Copies the prefix into a vector of its own, so the decoder has no further message bytes
      // behind the cut.
      const std::vector<std::uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
      // Success is accepted as well: hello cut to three bytes decodes with an empty name, while
      // two bytes raise truncated. An error of another kind fails the expectation below.
      try {
        (void)PellixMessage::decode(part);
      } catch (const PellixProtocolError& error) {
        EXPECT_TRUE(error.kind() == PellixProtocolError::Kind::truncated ||
                    error.kind() == PellixProtocolError::Kind::invalidString)
            << golden.name << " cut at " << cut << ": " << error.description();
      }
    }
  }
}

TEST(MessageGolden, UnknownTagsAndEmptyInput) {
  EXPECT_EQ(decodeError({}), PellixProtocolError::truncated());
  // The edges of the two known ranges: 0x00 lies below the first, 0x12 just above 0x11, 0x7F just
  // below 0x80 and 0x8C just above 0x8B.
  for (int tag : {0x00, 0x12, 0x7F, 0x8C, 0xFF}) {
    EXPECT_EQ(decodeError({static_cast<std::uint8_t>(tag)}), PellixProtocolError::unknownTag(static_cast<std::uint8_t>(tag)))
        << tag;
  }
  for (int tag = 0; tag < 256; ++tag) {
    const bool known = (tag >= 1 && tag <= 17) || (tag >= 128 && tag <= 139);
    const auto error = decodeError({static_cast<std::uint8_t>(tag)});
    // For a known tag the result is left open here: start is complete with its tag alone, while
    // others are truncated.
    if (!known) {
      EXPECT_EQ(error, PellixProtocolError::unknownTag(static_cast<std::uint8_t>(tag))) << tag;
    }
  }
}

// --- tolerances of older or newer peers -------------------------------------------------------

TEST(MessageTolerance, HelloWithoutOrWithAnUnreadableName) {
  // The name may be missing or unreadable, and each such case gives an empty name, not an error.
  EXPECT_EQ(decodeHex("01 02 08"), (M::Hello{0x0208, ""}));
  EXPECT_EQ(decodeHex("01 02 08 00"), (M::Hello{0x0208, ""}));                // count cut short
  EXPECT_EQ(decodeHex("01 02 08 00 04 64 75"), (M::Hello{0x0208, ""}));       // bytes cut short
  EXPECT_EQ(decodeHex("01 02 08 00 02 C3 28"), (M::Hello{0x0208, ""}));       // not UTF-8
  // The version has no fallback, so losing half of it is an error.
  EXPECT_EQ(decodeError(bytes("01 02")), PellixProtocolError::truncated());
  EXPECT_EQ(decodeError(bytes("01")), PellixProtocolError::truncated());
}

TEST(MessageTolerance, OpenChannelWithoutTheEchoByte) {
  // A message that ends after the handle means no echo was requested.
  EXPECT_EQ(decodeHex("03 00 00 00 00 00 00 00 07"), (M::OpenChannel{7, false}));
  // Only 01 switches the echo on; 02 counts as off and is not an error.
  EXPECT_EQ(decodeHex("03 00 00 00 00 00 00 00 07 02"), (M::OpenChannel{7, false}));
  EXPECT_EQ(decodeHex("03 00 00 00 00 00 00 00 07 01"), (M::OpenChannel{7, true}));
  // Seven of the handle's eight bytes.
  EXPECT_EQ(decodeError(bytes("03 00 00 00 00 00 00 07")), PellixProtocolError::truncated());
}

TEST(MessageTolerance, HelloAckWithoutSessionFields) {
  // The distant past: 0001-01-01 00:00:00 UTC, in seconds since 1970.
  const M::HelloAck old{0x0208, 0, -62135769600.0, std::nullopt};
  EXPECT_EQ(decodeHex("80 02 08"), old);
  // Either session field cut short: both fall back and nothing further is read.
  EXPECT_EQ(decodeHex("80 02 08 00 00 00 00 00 00 00 07"), old);
  // The identifier 7 is complete here but is dropped along with the cut start time, so a session
  // is not put together from one real and one default half.
  EXPECT_EQ(decodeHex("80 02 08 00 00 00 00 00 00 00 07 3F F8 00"), old);
  // Session fields without the transmitter flag: no transmitter.
  EXPECT_EQ(decodeHex("80 02 08 00 00 00 00 00 00 00 07 3F F8 00 00 00 00 00 00"),
            (M::HelloAck{0x0208, 7, 1.5, std::nullopt}));
  // Flag 01 without the identifier is truncated; any flag but 01 means none.
  EXPECT_EQ(decodeError(bytes("80 02 08 00 00 00 00 00 00 00 07 3F F8 00 00 00 00 00 00 01")),
            PellixProtocolError::truncated());
  // Three of the identifier's four bytes.
  EXPECT_EQ(decodeError(bytes("80 02 08 00 00 00 00 00 00 00 07 3F F8 00 00 00 00 00 00 01 00 00 00")),
            PellixProtocolError::truncated());
  // With a flag of 02 the four bytes after it are not taken as an identifier; they are ignored
  // like any bytes after the last field.
  EXPECT_EQ(decodeHex("80 02 08 00 00 00 00 00 00 00 07 3F F8 00 00 00 00 00 00 02 00 00 00 2A"),
            (M::HelloAck{0x0208, 7, 1.5, std::nullopt}));
  EXPECT_EQ(decodeError(bytes("80 02")), PellixProtocolError::truncated());
}

TEST(MessageTolerance, BusModeWithoutRateAndTiming) {
  // Handle and mode are the required part. The message may end right after them.
  EXPECT_EQ(decodeHex("89 00 00 00 00 00 00 00 01 01"), (M::BusMode{1, CANMode::listenOnly, std::nullopt, std::nullopt}));
  // A rate without the timing flag.
  EXPECT_EQ(decodeHex("89 00 00 00 00 00 00 00 01 00 01 00 07 A1 20 00"),
            (M::BusMode{1, CANMode::normal, CANBitrate::kbps500, std::nullopt}));
  // Flags other than 01 mean absent, and reading goes on with the next flag.
  EXPECT_EQ(decodeHex("89 00 00 00 00 00 00 00 01 00 07 05"), (M::BusMode{1, CANMode::normal, std::nullopt, std::nullopt}));
  // A flag of 01 needs the complete value.
  EXPECT_EQ(decodeError(bytes("89 00 00 00 00 00 00 00 01 00 01 00 07 A1")), PellixProtocolError::truncated());
  // No bit rate, then a timing flag of 01 with a single number behind it where five are needed.
  EXPECT_EQ(decodeError(bytes("89 00 00 00 00 00 00 00 01 00 00 01 00 00 00 01")), PellixProtocolError::truncated());
  // The bit timing's own data-phase presence flag must be there.
  EXPECT_EQ(decodeError(bytes("89 00 00 00 00 00 00 00 01 00 00 01 02 62 5A 00 00 00 00 05 00 00 00 0D 00 00 00 02 00 00 00 01")),
            PellixProtocolError::truncated());
  // The mode is required and has no fallback, so a value outside the known ones is an error even
  // though the rest of the message could be missing.
  EXPECT_EQ(decodeError(bytes("89 00 00 00 00 00 00 00 01 03")), PellixProtocolError::unknownTag(3));
  EXPECT_EQ(decodeError(bytes("89 00 00 00 00 00 00 00 01")), PellixProtocolError::truncated());
}

TEST(MessageTolerance, EventsWithoutTheirTrailer) {
  // The trailer is the part after the frame: shared timestamp, transmission flag and transmitter,
  // each of which may be missing from the end backwards.
  const CANFrame plain = classicFrame();
  EXPECT_EQ(decodeHex("82 00 00 00 01 23 00 02 01 02"), M::Event{CANEvent{plain}});
  // Shared timestamp flag other than 01: none; then isTransmit missing.
  EXPECT_EQ(decodeHex("82 00 00 00 01 23 00 02 01 02 00"), M::Event{CANEvent{plain}});
  // A flag of 05 brings no timestamp, so no further bytes are expected.
  EXPECT_EQ(decodeHex("82 00 00 00 01 23 00 02 01 02 05"), M::Event{CANEvent{plain}});
  // Trailer 00 01: a transmission without a transmitter.
  CANFrame transmitted = plain;
  transmitted.isTransmit = true;
  EXPECT_EQ(decodeHex("82 00 00 00 01 23 00 02 01 02 00 01"), M::Event{CANEvent{transmitted}});
  EXPECT_EQ(decodeHex("82 00 00 00 01 23 00 02 01 02 00 01 00"), M::Event{CANEvent{transmitted}});
  // The transmitter flag is 07, so the identifier 9 behind it is not used and the frame stays an
  // anonymous transmission.
  EXPECT_EQ(decodeHex("82 00 00 00 01 23 00 02 01 02 00 01 07 00 00 00 09"), M::Event{CANEvent{transmitted}});
  // isTransmit other than 01: not a transmission, and a transmitter after it is ignored.
  EXPECT_EQ(decodeHex("82 00 00 00 01 23 00 02 01 02 00 02 01 00 00 00 09"), M::Event{CANEvent{plain}});
  // Shared timestamp flag 01 with only four bytes.
  EXPECT_EQ(decodeError(bytes("82 00 00 00 01 23 00 02 01 02 01 00 00 00 10")), PellixProtocolError::truncated());
  // Transmitter flag 01 cut short.
  EXPECT_EQ(decodeError(bytes("82 00 00 00 01 23 00 02 01 02 00 01 01 00 00")), PellixProtocolError::truncated());

  // Status events.
  CANStatusEvent status;
  // Kind 03 with no flags set is the shortest status event; its trailer is missing altogether.
  status.kind = CANStatusEvent::Kind::housekeeping;
  EXPECT_EQ(decodeHex("82 01 03 00"), M::Event{CANEvent{status}});
  status.errorKind = CANStatusEvent::ErrorKind::stuff;
  status.errorOnTransmit = false;
  // A status event uses the same trailer as a frame and extends it: 00 for no shared timestamp, a
  // placeholder where a frame has its transmission flag, 03 for stuff and 02 for the direction.
  EXPECT_EQ(decodeHex("82 01 03 00 00 00 03 02"), M::Event{CANEvent{status}});
  // The next message ends after the error kind, so the direction is absent, which differs from
  // false.
  status.errorOnTransmit.reset();
  EXPECT_EQ(decodeHex("82 01 03 00 00 01 03"), M::Event{CANEvent{status}});  // the placeholder is ignored
  status.errorKind.reset();
  status.sharedTimestamp = 5;
  // The trailer stops after the placeholder, so neither error kind nor direction is set.
  EXPECT_EQ(decodeHex("82 01 03 00 01 00 00 00 00 00 00 00 05 00"), M::Event{CANEvent{status}});
  EXPECT_EQ(decodeError(bytes("82 01 03 00 01 00 00")), PellixProtocolError::truncated());
  // The byte after the tag selects frame (00) or status (01). Anything else is an error.
  EXPECT_EQ(decodeError(bytes("82 02")), PellixProtocolError::unknownTag(2));
  EXPECT_EQ(decodeError(bytes("82")), PellixProtocolError::truncated());
}

TEST(MessageTolerance, BusStatusListWithoutLinkLossBlocks) {
  // After the name each row has four bytes: on the bus, mode, unreachable flag and reachability.
  // That is 01 00 00 01 for the first row and zeros for the second.
  const char* rows =
      "88 00 02 | 00 00 00 00 00 00 00 01 00 01 61 01 00 00 01 |"
      " 00 00 00 00 00 00 00 02 00 01 62 00 00 00 00";
  BusStatus a = row(1, "a");
  a.onBus = true;
  a.reachability = BusReachability::reachable;
  const BusStatus b = row(2, "b");
  EXPECT_EQ(decodeHex(rows), (M::BusStatusList{{a, b}}));

  // One block: the first row gets it, the second none.
  BusStatus aLost = a;
  // The appended block is the flag 01, the number 3, the double 2.0 and the reason "x", as in the
  // golden vector.
  aLost.lastLinkLoss = LinkLossRecord{3, 2.0, "x"};
  EXPECT_EQ(decodeHex(std::string(rows) + " 01 00 00 00 03 40 00 00 00 00 00 00 00 00 01 78"),
            (M::BusStatusList{{aLost, b}}));

  // A first block whose reason is not UTF-8: no record, and the second block is still read.
  BusStatus bLost = b;
  // The second record is found because the unreadable reason still has a valid count: its one byte
  // is stepped over and the next block starts at the right place. The record itself takes the
  // largest 32-bit number and an empty reason.
  bLost.lastLinkLoss = LinkLossRecord{0xFFFFFFFF, 2.0, ""};
  EXPECT_EQ(decodeHex(std::string(rows) + " 01 00 00 00 03 40 00 00 00 00 00 00 00 00 01 FF |"
                                          " 01 FF FF FF FF 40 00 00 00 00 00 00 00 00 00"),
            (M::BusStatusList{{a, bLost}}));

  // A block cut short gives no record and no error.
  EXPECT_EQ(decodeHex(std::string(rows) + " 01 00 00 00 03 40 00"), (M::BusStatusList{{a, b}}));
  // Flags other than 01 are "no record".
  EXPECT_EQ(decodeHex(std::string(rows) + " 02 00"), (M::BusStatusList{{a, b}}));
  // Rows themselves are not tolerant.
  EXPECT_EQ(decodeError(bytes("88 00 02 00 00 00 00 00 00 00 01 00 01 61 01 00 00 01")), PellixProtocolError::truncated());
}

TEST(MessageTolerance, BusHealthListSeverityAndPresence) {
  // Severity 07 is not known and becomes warning, so a state this decoder doesn't understand is
  // not shown as ok. The 00 after it means no message text.
  EXPECT_EQ(decodeHex("8A 00 01 00 00 00 00 00 00 00 01 00 01 61 07 00"),
            (M::BusHealthList{{BusHealthEntry{1, "a", BusHealth{BusHealth::Severity::warning, std::nullopt}}}}));
  // Severity 01 is info. The presence byte 02 is not 01, so there is no text.
  EXPECT_EQ(decodeHex("8A 00 01 00 00 00 00 00 00 00 01 00 01 61 01 02"),
            (M::BusHealthList{{BusHealthEntry{1, "a", BusHealth{BusHealth::Severity::info, std::nullopt}}}}));
  // The severity may be unknown, but the presence byte after it has to be there.
  EXPECT_EQ(decodeError(bytes("8A 00 01 00 00 00 00 00 00 00 01 00 01 61 07")), PellixProtocolError::truncated());
}

TEST(MessageTolerance, RequiredFieldsAreRequired) {
  EXPECT_EQ(decodeError(bytes("8B 00 00 00 09 00 01 74")), PellixProtocolError::truncated());     // transmitter flag
  EXPECT_EQ(decodeError(bytes("8B 00 00 00 09 00 01 74 01 00")), PellixProtocolError::truncated());
  // The flag after the name is required, but its value is not checked: 02 means no process number.
  EXPECT_EQ(decodeHex("8B 00 00 00 09 00 01 74 02"), (M::Transmitter{PellixTransmitter{9, "t", std::nullopt}}));
  EXPECT_EQ(decodeError(bytes("06 00 00 01 23 00 02 01 02")), PellixProtocolError::truncated());  // send options
  // The list announces two names and holds one.
  EXPECT_EQ(decodeError(bytes("85 00 02 00 01 61")), PellixProtocolError::truncated());            // list entries
  EXPECT_EQ(decodeError(bytes("83")), PellixProtocolError::truncated());                           // statistics presence
  EXPECT_EQ(decodeError(bytes("84")), PellixProtocolError::truncated());
  // The same bytes C3 28 that give a hello an empty name are an error here, because a bus can't be
  // added without a readable name.
  EXPECT_EQ(decodeError(bytes("0A 00 02 C3 28")), PellixProtocolError::invalidString());           // required string
  // After the product identifier come the flag byte and seven of the eight handle bytes. The
  // tolerance for device descriptions begins after the handle, with the capabilities.
  EXPECT_EQ(decodeError(bytes("81 00 00 01 64 00 01 6D 0C 72 00 0C 00 00 00 00 00 00 00 00")),
            PellixProtocolError::truncated());  // device handle cut short
}

// --- enumeration bytes out of range -------------------------------------------------------------

TEST(MessageEnumerations, OutOfRangeBytesGiveTheirErrorOrFallback) {
  struct Case {
    const char* what;
    const char* hex;
    // Empty means the message has to decode in spite of the odd byte.
    std::optional<PellixProtocolError> error;
  };
  // Modes, bus states, event kinds and error codes out of range are reported as an unknown tag,
  // reachability and transport as an unknown discriminator. The bytes before the bad one are
  // valid, so the error can come from nowhere else: in 82 01 00 01 04, 01 selects a status, 00 is
  // its kind, 01 flags a bus state and 04 is the state out of range.
  const std::vector<Case> cases = {
      {"busMode mode", "89 00 00 00 00 00 00 00 01 03", PellixProtocolError::unknownTag(3)},
      {"bus-status row mode", "88 00 01 00 00 00 00 00 00 00 01 00 00 00 03 00 00", PellixProtocolError::unknownTag(3)},
      {"bus-status reachability", "88 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 03",
       PellixProtocolError::unknownDiscriminator(3)},
      {"remote-bus transport", "0D 00 01 72 00 01 68 4E 20 02 00 00", PellixProtocolError::unknownDiscriminator(2)},
      {"remote-bus-list transport", "87 00 01 00 00 00 00 00 00 FF 00 00", PellixProtocolError::unknownDiscriminator(0xFF)},
      {"device event kind", "81 02", PellixProtocolError::unknownTag(2)},
      {"event kind", "82 02", PellixProtocolError::unknownTag(2)},
      {"status kind", "82 01 04 00", PellixProtocolError::unknownTag(4)},
      {"status bus state", "82 01 00 01 04", PellixProtocolError::unknownTag(4)},
      {"statistics bus state", "83 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
       " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 09", PellixProtocolError::unknownTag(9)},
      {"error code", "84 0E", PellixProtocolError::unknownTag(14)},
      {"error code FF", "84 FF", PellixProtocolError::unknownTag(0xFF)},
      {"mode of error 13", "84 0D 03 00 00", PellixProtocolError::unknownTag(3)},
      // Capabilities are tolerant inside a device description: their errors become the defaults.
      {"capabilities mode", "81 00 00 01 64 00 01 6D 0C 72 00 0C 00 00 00 00 00 00 00 00 05 01 01 03 00", std::nullopt},
      {"capabilities filtering", "81 00 00 01 64 00 01 6D 0C 72 00 0C 00 00 00 00 00 00 00 00 05 01 01 00 03", std::nullopt},
      {"health severity", "8A 00 01 00 00 00 00 00 00 00 01 00 00 09 00", std::nullopt},
      {"error kind 8", "82 01 00 00 00 00 08 00", std::nullopt},
      {"direction 3", "82 01 00 00 00 00 00 03", std::nullopt},
      {"bus-load source 2", "83 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
       " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02", std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares optionals, so a decode that should succeed but raises an error fails too, and so
    // does the reverse.
    EXPECT_EQ(decodeError(bytes(c.hex)), c.error) << c.what;
  }
  // The fallbacks themselves.
  EXPECT_EQ(decodeHex("81 00 00 01 64 00 01 6D 0C 72 00 0C 00 00 00 00 00 00 00 00 05 01 01 03 00"),
            M::DeviceEvent{CANDeviceEvent::connected(plainDevice())});
  // The message ends right after the handle. Missing capabilities give the same defaults as the
  // unreadable mode 03 above.
  EXPECT_EQ(decodeHex("81 00 00 01 64 00 01 6D 0C 72 00 0C 00 00 00 00 00 00 00 00 05"),
            M::DeviceEvent{CANDeviceEvent::connected(plainDevice())});
  const auto healthMessage = decodeHex("8A 00 01 00 00 00 00 00 00 00 01 00 00 09 00");
  const auto health = healthMessage.get_if<M::BusHealthList>();
  // Stops the test here if the message is of another kind, since the next line follows the
  // pointer.
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->entries.at(0).health.severity, BusHealth::Severity::warning);
  // 00 stands for no error kind, and 08 and FF are unknown values that have to be treated the same
  // way.
  for (const char* kindByte : {"00", "08", "FF"}) {
    const auto event = decodeHex(std::string("82 01 00 00 00 00 ") + kindByte + " 01");
    const auto& status = std::get<CANStatusEvent>(event.get_if<M::Event>()->event);
    EXPECT_FALSE(status.errorKind.has_value()) << kindByte;
    // The unknown kind still uses up its byte, so the 01 behind it is read as the direction.
    EXPECT_EQ(status.errorOnTransmit, std::optional<bool>(true));
  }
  const auto statsMessage = decodeHex(
                         "83 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                         " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02");
  const auto stats = statsMessage.get_if<M::Statistics>();
  // Checks the message, the statistics and the bus load in turn, so that the last line doesn't
  // reach through something absent.
  ASSERT_TRUE(stats && stats->stats && stats->stats->busLoad);
  // A source byte of 2 is unknown and becomes estimated, so the load is not passed off as measured
  // by the hardware.
  EXPECT_EQ(stats->stats->busLoad->source, CANBusLoadSource::estimated);
}

TEST(MessageEnumerations, UndefinedFlagBitsAreIgnored) {
  // Frame flags bits 6 and 7.
  EXPECT_EQ(decodeHex("06 00 00 01 23 C0 02 01 02 00"), (M::Send{classicFrame(), CANSendOptions{}}));
  // Status flags bit 7.
  CANStatusEvent status;
  status.kind = CANStatusEvent::Kind::timestamp;
  // Flag byte 80 sets nothing but the undefined bit, so no values are expected behind it.
  EXPECT_EQ(decodeHex("82 01 02 80"), M::Event{CANEvent{status}});
  // Bit-rate flags bits 3 to 7.
  EXPECT_EQ(decodeHex("89 00 00 00 00 00 00 00 01 00 01 00 07 A1 20 F8 00"),
            (M::BusMode{1, CANMode::normal, CANBitrate::kbps500, std::nullopt}));
  // Capabilities flags bits 3 to 7; device flags bits 2 to 7; filter flags bits 2 to 7.
  CANDeviceInfo device = plainDevice();
  // FC sets the six undefined device flags and leaves location and serial number absent. F9 is the
  // undefined capability bits plus bit 0, the configurable bit rate, which equals the default.
  EXPECT_EQ(decodeHex("81 00 00 01 64 00 01 6D 0C 72 00 0C FC 00 00 00 00 00 00 00 05 F9 01 00 00"),
            M::DeviceEvent{CANDeviceEvent::connected(device)});
  // FC has the two low filter bits clear, so both filter options stay false.
  EXPECT_EQ(decodeHex("07 00 01 00 00 01 00 00 00 07 FF FC"), (M::SetFilters{{CANFilter{0x100, 0x7FF, false, false}}}));
  // Statistics flags bits 5 to 7.
  const auto statsMessage = decodeHex(
                         "83 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                         " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 E0");
  const auto stats = statsMessage.get_if<M::Statistics>();
  ASSERT_TRUE(stats && stats->stats);
  // E0 sets bits 5 to 7 alone. Were one of them taken as a sign that more data follows, the
  // decoder would run past the end and report truncated; instead the result equals empty
  // statistics.
  EXPECT_EQ(*stats->stats, CANChannelStats{});
}
