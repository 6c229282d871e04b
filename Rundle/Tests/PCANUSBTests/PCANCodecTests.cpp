/*
 * Checks both directions of the PCAN-USB codec: frames encoded into 64-byte messages, and received
 * messages decoded into frames and status events. Received messages start with two bytes, the
 * second being the record count, and the records follow back to back. One wrongly measured record
 * therefore shifts all that come after it, which is why many tests put a known record behind the
 * one under test. A decoder carries its clock, the last error counters and the last bus state from
 * one message to the next. Tests either use that on purpose or start with a fresh decoder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "PCANUSB/Protocol/PCANCodec.h"

namespace {

using CANCore::CANBusState;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANSendOptions;
using CANCore::CANStatusEvent;
using PCANUSB::Bytes;
using PCANUSB::PCANDecoder;
using PCANUSB::PCANEncoder;

// Dereferences without a check, so the ticks must be few enough to convert. Expected timestamps
// pass through the conversion under test; its absolute values are checked separately in PCANTicks.
std::uint64_t micros(std::uint64_t ticks) { return *PCANDecoder::ticksToMicros(ticks); }

// The count is passed apart from the records so that a test can make the two disagree.
Bytes message(std::uint8_t count, std::initializer_list<std::uint8_t> records) {
  Bytes out;
  out.reserve(2 + records.size());
  out.push_back(0x00);
  out.push_back(count);
  for (std::uint8_t byte : records) out.push_back(byte);
  return out;
}

CANFrame frame(std::uint32_t id, CANCore::CANPayload data, std::optional<std::uint64_t> timestamp, bool extended = false,
               bool remote = false, bool transmit = false) {
  CANFrame f(id, extended, remote, false, false, false, data, timestamp);
  f.isTransmit = transmit;
  return f;
}

CANStatusEvent status(CANStatusEvent::Kind kind) { return CANStatusEvent(kind); }

// --- encoder -------------------------------------------------------------------------------------

struct EncodeCase {
  const char* name;
  CANFrame frame;
  std::uint8_t sequence;
  CANSendOptions options;
  Bytes head;  // the message up to its last non-zero byte before offset 63
};

class PCANEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(PCANEncode, SixtyFourBytesWithTheSequenceLast) {
  const auto& c = GetParam();
  // The table lists just the start of a message. Zeros fill it up to 64 bytes, and the sequence
  // number then takes the last one.
  Bytes expected = c.head;
  expected.resize(64, 0);
  expected[63] = c.sequence;
  EXPECT_EQ(PCANEncoder::encode(c.frame, c.sequence, c.options), expected);
}

// After 0x02 0x01 comes the length byte, with 0x10 added for remote and 0x20 for extended frames.
// The identifier follows low byte first, shifted left by 5 or, when extended, by 3: 0x123 << 5 =
// 0x2460 gives 60 24, and 0x01ABCDEF << 3 = 0x0D5E6F78 gives 78 6F 5E 0D. Self-reception sets bit
// 0 of that word, turning 60 into 61, and adds 0x80 after the data.
INSTANTIATE_TEST_SUITE_P(
    Table, PCANEncode,
    testing::Values(
        EncodeCase{"standard_self_reception", CANFrame(0x123, false, false, false, false, false, {0x01, 0x02}), 7,
                   CANSendOptions::loopback(), {0x02, 0x01, 0x02, 0x61, 0x24, 0x01, 0x02, 0x80}},
        EncodeCase{"standard_plain", CANFrame(0x123, false, false, false, false, false, {0x01, 0x02}), 0, {},
                   {0x02, 0x01, 0x02, 0x60, 0x24, 0x01, 0x02}},
        EncodeCase{"extended", CANFrame(0x01ABCDEF, true, false, false, false, false, {0x11, 0x22, 0x33}), 255, {},
                   {0x02, 0x01, 0x23, 0x78, 0x6F, 0x5E, 0x0D, 0x11, 0x22, 0x33}},
        EncodeCase{"extended_self_reception", CANFrame(0x1FFFFFFF, true, false, false, false, false, {0xAA}), 1,
                   CANSendOptions::loopback(), {0x02, 0x01, 0x21, 0xF9, 0xFF, 0xFF, 0xFF, 0xAA, 0x80}},
        EncodeCase{"remote_standard", CANFrame(0x7FF, false, true), 2, {}, {0x02, 0x01, 0x10, 0xE0, 0xFF}},
        // A remote frame that was given data bytes: neither they nor their count go out.
        EncodeCase{"remote_with_data", CANFrame(0x123, false, true, false, false, false, {0x01, 0x02, 0x03}), 4, {},
                   {0x02, 0x01, 0x10, 0x60, 0x24}},
        EncodeCase{"remote_extended_self_reception", CANFrame(0x5, true, true), 3, CANSendOptions::loopback(),
                   {0x02, 0x01, 0x30, 0x29, 0x00, 0x00, 0x00, 0x80}},
        EncodeCase{"eight_bytes", CANFrame(0x0, false, false, false, false, false, {1, 2, 3, 4, 5, 6, 7, 8}), 9, {},
                   {0x02, 0x01, 0x08, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(PCANEncodeRefusals, TextsAsTheUserSeesThem) {
  // Returns nothing when encoding succeeds, so a refusal that fails to happen shows up as a
  // mismatch.
  auto errorOf = [](const CANFrame& f) -> std::optional<CANError> {
    try {
      PCANEncoder::encode(f, 0, {});
    } catch (const CANException& e) {
      return e.error();
    }
    return std::nullopt;
  };
  EXPECT_EQ(errorOf(CANFrame(0x1, false, false, true)),
            CANError::notSupported("classic PCAN-USB cannot transmit CAN FD frames"));
  EXPECT_EQ(errorOf(CANFrame(0x800)), CANError::invalidFrame("id 0x800 out of range for 11-bit identifier"));
  // 0x20000000 is the first value past 29 bits, as 0x800 above is the first past 11.
  EXPECT_EQ(errorOf(CANFrame(0x20000000, true)),
            CANError::invalidFrame("id 0x20000000 out of range for 29-bit identifier"));
  EXPECT_EQ(errorOf(CANFrame(0xABCDEF)), CANError::invalidFrame("id 0xABCDEF out of range for 11-bit identifier"));
  CANFrame nine(0x1);
  // Set after construction, so that the encoder is what meets the nine bytes.
  nine.data = CANCore::CANPayload({1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(errorOf(nine), CANError::invalidFrame("payload 9 bytes exceeds 8"));
  // FD comes first, then the identifier, then the payload.
  CANFrame all(0x20000000, true, false, true);
  all.data = CANCore::CANPayload({1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(errorOf(all)->kind, CANError::Kind::notSupported);
  // With the FD flag gone, the identifier and the payload are both still wrong, and the identifier
  // has to be named.
  all.isFD = false;
  EXPECT_EQ(errorOf(all)->reason, "id 0x20000000 out of range for 29-bit identifier");
}

// --- timestamps ------------------------------------------------------------------------------------

TEST(PCANTicks, ConversionDoesNotWrapAfterLongUptimes) {
  EXPECT_EQ(PCANDecoder::ticksToMicros(0), 0u);
  // 0x12F0 is 4848 ticks, and 4848 * 128 / 3 = 206848.
  EXPECT_EQ(PCANDecoder::ticksToMicros(0x12F0), 206848u);
  EXPECT_EQ(PCANDecoder::ticksToMicros(3), 128u);  // three ticks of 42.67 µs
  // About 1.5 years of adapter uptime: a 64-bit product would have wrapped to 11728124379136.
  EXPECT_EQ(PCANDecoder::ticksToMicros(std::uint64_t{1} << 40), 46912496467968u);
  // Past what 64 bits of microseconds hold: no timestamp rather than a wrong one.
  EXPECT_EQ(PCANDecoder::ticksToMicros(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

TEST(PCANDecode, ShortOrEmptyMessagesYieldNothing) {
  PCANDecoder decoder;
  EXPECT_TRUE(decoder.decode(Bytes{}).empty());
  EXPECT_TRUE(decoder.decode(Bytes{0x02}).empty());
  EXPECT_TRUE(decoder.decode(Bytes{0x02, 0x00}).empty());
  // The count is a promise by the sender; the decoder still has to check that bytes are left
  // before it reads a record.
  EXPECT_TRUE(decoder.decode(Bytes{0x02, 0x05}).empty());  // records announced, none there
}

TEST(PCANDecode, LaterTimestampsAreOneByteAndCarryIntoTheHighByte) {
  // The first record carries the two-byte timestamp 0x12F0; the second only a low byte, which
  // carries into the high byte only when it is smaller than the one before.
  struct Case {
    std::uint8_t low;
    std::uint16_t expected;
  };
  // 0xF0 is the boundary: a low byte equal to the previous one does not carry, while 0xEF, one
  // less, moves the high byte from 0x12 to 0x13.
  for (const Case& c : {Case{0x05, 0x1305}, Case{0xF0, 0x12F0}, Case{0xF1, 0x12F1}, Case{0xEF, 0x13EF}}) {
    SCOPED_TRACE(c.low);
    // Each case needs its own decoder, as the clock left by the previous case would otherwise
    // shift the expected times.
    PCANDecoder decoder;
    const auto events = decoder.decode(message(2, {0x02, 0x60, 0x24, 0xF0, 0x12, 0xAA, 0xBB,  //
                                                   0x01, 0xC0, 0x8A, c.low, 0xCC}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<CANFrame>(events[0]), frame(0x123, {0xAA, 0xBB}, micros(0x12F0)));
    EXPECT_EQ(std::get<CANFrame>(events[1]), frame(0x456, {0xCC}, micros(c.expected)));
  }
}

TEST(PCANDecode, TheClockRunsOnAcrossMessagesAndPastTheSixteenBitWrap) {
  // Both messages must go through the same decoder, since the wrap is noticed by comparing with
  // the time before.
  PCANDecoder decoder;
  auto a = decoder.decode(message(1, {0x00, 0x20, 0x00, 0xF0, 0xFF}));
  auto b = decoder.decode(message(1, {0x00, 0x20, 0x00, 0x10, 0x00}));  // a new message: 2 bytes again
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(std::get<CANFrame>(a[0]).timestamp, micros(0xFFF0));
  // 0x0010 is below 0xFFF0, so the 16-bit counter has wrapped once: 0x10000 + 0x0010 = 0x10010.
  EXPECT_EQ(std::get<CANFrame>(b[0]).timestamp, micros(0x10010));
}

TEST(PCANDecode, DataRecordShapes) {
  // One decoder serves all three messages. Their first timestamps rise from 0x0100 over 0x0200 to
  // 0x0300; a falling one would count as a wrap and add 0x10000 to the expected times.
  PCANDecoder decoder;
  // DLC 12: eight data bytes, twelve skipped, then the next record reads right.
  auto events = decoder.decode(message(2, {0x0C, 0x60, 0x24, 0x00, 0x01, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,  //
                                           0x00, 0xC0, 0x8A, 0x02}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<CANFrame>(events[0]).data, CANCore::CANPayload({0, 1, 2, 3, 4, 5, 6, 7}));
  // Proves that all twelve bytes were passed over. Had just the eight kept ones been skipped, the
  // leftover 8, 9, 10, 11 would have been read as the next record.
  EXPECT_EQ(std::get<CANFrame>(events[1]), frame(0x456, {}, micros(0x0102)));

  // Self-reception: bit 0 of the identifier word, one more byte after the data.
  events = decoder.decode(message(2, {0x01, 0x61, 0x24, 0x00, 0x02, 0xAA, 0x80,  //
                                      0x00, 0xC0, 0x8A, 0x03}));
  ASSERT_EQ(events.size(), 2u);
  // The self-reception bit comes back as isTransmit, and the identifier is still 0x123 because the
  // shift drops that bit.
  EXPECT_EQ(std::get<CANFrame>(events[0]), frame(0x123, {0xAA}, micros(0x0200), false, false, true));
  // Reads right only if the 0x80 behind the data was consumed with the first record.
  EXPECT_EQ(std::get<CANFrame>(events[1]), frame(0x456, {}, micros(0x0203)));

  // Extended, then remote (its DLC carries no bytes).
  events = decoder.decode(message(2, {0x23, 0x78, 0x6F, 0x5E, 0x0D, 0x00, 0x03, 0x11, 0x22, 0x33,  //
                                      0x14, 0xE0, 0xFF, 0x04}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<CANFrame>(events[0]), frame(0x01ABCDEF, {0x11, 0x22, 0x33}, micros(0x0300), true));
  // The length byte 0x14 says remote with a DLC of 4, yet the message ends after the time byte.
  // Looking for four data bytes would lose the frame.
  EXPECT_EQ(std::get<CANFrame>(events[1]), frame(0x7FF, {}, micros(0x0304), false, true));
}

TEST(PCANDecode, ATruncatedRecordEndsTheMessageKeepingWhatCameBefore) {
  const Bytes first{0x01, 0x60, 0x24, 0x00, 0x01, 0xAA};
  const Bytes second{0x02, 0xC0, 0x8A, 0x05, 0xCC, 0xDD};
  // Runs from no byte at all to all but the last, so the second record breaks off in turn in its
  // header, identifier, time and data. The count stays at 2 throughout.
  for (std::size_t cut = 0; cut < second.size(); ++cut) {
    PCANDecoder decoder;
    Bytes m{0x00, 0x02};
    m.insert(m.end(), first.begin(), first.end());
    m.insert(m.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(cut));
    const auto events = decoder.decode(m);
    // The first frame is complete and must survive wherever the second one breaks off.
    ASSERT_EQ(events.size(), 1u) << cut;
    EXPECT_EQ(std::get<CANFrame>(events[0]).id, 0x123u);
  }
  // A self-received frame without its trailing byte is cut too.
  PCANDecoder decoder;
  EXPECT_TRUE(decoder.decode(message(1, {0x01, 0x61, 0x24, 0x00, 0x01, 0xAA})).empty());
}

TEST(PCANDecode, TheRecordCountLimitsTheRecordsRead) {
  PCANDecoder decoder;
  const auto events = decoder.decode(message(1, {0x00, 0x60, 0x24, 0x00, 0x01,  //
                                                 0x00, 0xC0, 0x8A, 0x02}));
  // The second record is whole and readable, but the count of 1 keeps it from being decoded.
  ASSERT_EQ(events.size(), 1u);
}

// --- status records --------------------------------------------------------------------------------

TEST(PCANDecodeStatus, BusLoadCapsAtOne) {
  // Status records have 0x40 set in their first byte, the payload length in its low bits and 0x80
  // when a two-byte timestamp follows the type and number. The first record here has a time, the
  // second has none.
  PCANDecoder decoder;
  auto events = decoder.decode(message(2, {0xC1, 0x03, 0x00, 0xF0, 0x12, 150,  //
                                           0x41, 0x03, 0x00, 42}));
  ASSERT_EQ(events.size(), 2u);
  CANStatusEvent full = status(CANStatusEvent::Kind::housekeeping);
  // The load byte is a percentage: 150 is capped to 1.0, while 42 below becomes 0.42.
  full.busLoad = 1.0;
  full.timestamp = micros(0x12F0);
  EXPECT_EQ(std::get<CANStatusEvent>(events[0]), full);
  CANStatusEvent part = status(CANStatusEvent::Kind::housekeeping);
  part.busLoad = 0.42;
  // No timestamp is expected, even though the record before it in the same message had one.
  EXPECT_EQ(std::get<CANStatusEvent>(events[1]), part);
}

TEST(PCANDecodeStatus, BusEventCountersAreReportedOnlyWhenTheyChange) {
  PCANDecoder decoder;
  // The three payload bytes are one that is passed over, then the receive counter 0x10 = 16 and
  // the transmit counter 0x20 = 32.
  const Bytes counters = message(1, {0x43, 0x05, 0x00, 0x00, 0x10, 0x20});
  auto events = decoder.decode(counters);
  ASSERT_EQ(events.size(), 1u);
  CANStatusEvent expected = status(CANStatusEvent::Kind::errorCounters);
  expected.rxErrors = 16;
  expected.txErrors = 32;
  EXPECT_EQ(std::get<CANStatusEvent>(events[0]), expected);
  // The same message again: equal counters must not produce a second event.
  EXPECT_TRUE(decoder.decode(counters).empty());
  // A bus event of another number leaves the counters as they were: nothing new to report.
  EXPECT_TRUE(decoder.decode(message(1, {0x43, 0x05, 0x01, 0x00, 0x30, 0x40})).empty());
  // Bit 7 of the number is not part of it.
  events = decoder.decode(message(1, {0xC3, 0x05, 0x80, 0x00, 0x01, 0x00, 0x11, 0x21}));
  ASSERT_EQ(events.size(), 1u);
  // The record says number 0x80, which without bit 7 is 0, the counter event. Its timestamp 00 01
  // reads as 0x0100, and 0x11 and 0x21 give 17 and 33.
  expected.rxErrors = 17;
  expected.txErrors = 33;
  expected.timestamp = micros(0x0100);
  EXPECT_EQ(std::get<CANStatusEvent>(events[0]), expected);
  EXPECT_EQ(decoder.rxErrors(), 17);
  EXPECT_EQ(decoder.txErrors(), 33);
}

TEST(PCANDecodeStatus, BusEventWithoutItsCountersReportsNothingAtFirst) {
  PCANDecoder decoder;
  EXPECT_TRUE(decoder.decode(message(1, {0x42, 0x05, 0x00, 0x00, 0x10})).empty());  // only 2 bytes left
  // The receive counter 0x10 was there, but without the transmit counter beside it neither is
  // taken.
  EXPECT_EQ(decoder.rxErrors(), std::nullopt);
}

// One error record and what it should produce. The steps build on each other, because whether a
// record is reported depends on the state left by those before it.
struct ErrorStep {
  std::uint8_t flags;
  std::optional<CANBusState> reported;  // none: nothing yielded
  bool overrun = false;
  bool unspecified = false;
};

TEST(PCANDecodeStatus, ErrorRecordsFollowTheFlagsAndDropRepeats) {
  PCANDecoder decoder;
  // A record yields an event when the bus state differs from the last one, or when it brings an
  // overrun or an error kind. That is why 0x00 after the overruns stays silent: the state was
  // already active. Adding or moving a step can change what the following ones report.
  const std::vector<ErrorStep> steps{
      {0x00, CANBusState::active},                      // the first is always reported
      {0x00, std::nullopt},                             // the same state, nothing new
      {0x04, CANBusState::warning, false, true},        //
      {0x04, CANBusState::warning, false, true},        // an error kind is always reported
      {0x08, CANBusState::warning, false, true},        // no counters: not passive
      {0x02, CANBusState::active, true, false},         // overrun
      {0x02, CANBusState::active, true, false},         // overrun again: reported
      {0x00, std::nullopt},                             //
      {0x10, CANBusState::busOff, false, true},         //
      {0x18, CANBusState::busOff, false, true},         // bus-off wins over passive
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Length 0 and no timestamp: the flags sit where other status records have their number.
    const auto events = decoder.decode(message(1, {0x40, 0x01, steps[i].flags}));
    if (!steps[i].reported) {
      EXPECT_TRUE(events.empty()) << i;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << i;
    CANStatusEvent expected(CANStatusEvent::Kind::error, steps[i].reported);
    expected.receiveOverrun = steps[i].overrun;
    if (steps[i].unspecified) expected.errorKind = CANStatusEvent::ErrorKind::unspecified;
    EXPECT_EQ(std::get<CANStatusEvent>(events[0]), expected) << i;
  }
}

// Flag 0x08 alone does not decide the state. It counts as passive once either counter has reached
// 128, and as a warning below that, so 127/127 and 128/0 sit on the two sides of the limit.
TEST(PCANDecodeStatus, PassiveDependsOnTheLastCounters) {
  struct Case {
    std::uint8_t rx, tx;
    CANBusState state;
  };
  for (const Case& c : {Case{127, 127, CANBusState::warning}, Case{128, 0, CANBusState::passive},
                        Case{0, 128, CANBusState::passive}, Case{200, 200, CANBusState::passive}}) {
    PCANDecoder decoder;
    // The counters come first in the message since records take effect in order; the error record
    // behind them is judged by the values just stored.
    auto events = decoder.decode(message(2, {0x43, 0x05, 0x00, 0x00, c.rx, c.tx,  //
                                             0xC0, 0x01, 0x08, 0x34, 0x12}));
    ASSERT_EQ(events.size(), 2u);
    // The error event repeats the stored counters, though its own record carries none.
    CANStatusEvent expected(CANStatusEvent::Kind::error, c.state, c.rx, c.tx);
    expected.errorKind = CANStatusEvent::ErrorKind::unspecified;
    expected.timestamp = micros(0x1234);
    EXPECT_EQ(std::get<CANStatusEvent>(events[1]), expected) << int(c.rx) << "/" << int(c.tx);
    EXPECT_EQ(decoder.lastBusState(), c.state);
  }
}

TEST(PCANDecodeStatus, TimestampRecordSetsTheCurrentTimeButNotTheRememberedLowByte) {
  PCANDecoder decoder;
  const auto events = decoder.decode(message(3, {0x00, 0x60, 0x24, 0xF0, 0x12,  // 0x12F0, low byte F0
                                                 0x42, 0x04, 0x00, 0x00, 0x34,  // current := 0x3400
                                                 0x00, 0xC0, 0x8A, 0x10}));     // 0x10 < 0xF0: 0x3510
  // The timestamp record moves the clock without producing an event of its own, leaving the two
  // frames.
  ASSERT_EQ(events.size(), 2u);
  // Carrying from 0x34 to 0x35 shows that 0x10 was compared with F0 from the first frame. Had the
  // low byte 00 of the timestamp record been remembered instead, the result would be 0x3410.
  EXPECT_EQ(std::get<CANFrame>(events[1]).timestamp, micros(0x3510));
}

TEST(PCANDecodeStatus, AnalogAndUnknownRecordsAreSkipped) {
  PCANDecoder decoder;
  const auto events = decoder.decode(message(3, {0x4F, 0x02, 0x00, 0x11, 0x22,        // analog: 2 bytes, whatever its length
                                                 0x43, 0x09, 0x00, 0xAA, 0xBB, 0xCC,  // no such type: its length
                                                 0x41, 0x03, 0x00, 10}));
  // The bus load at the end doubles as a position check: it is found only if two bytes were
  // skipped for the analog record, despite its stated length of 15, and three for the unknown
  // type.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<CANStatusEvent>(events[0]).busLoad, 0.1);
}

TEST(PCANDecodeStatus, StatusRecordsRunningPastTheEndAreDroppedWhole) {
  // Shared by all the broken messages, so the two checks on its state also show that none of them
  // left anything behind.
  PCANDecoder decoder;
  EXPECT_TRUE(decoder.decode(message(1, {0x45, 0x05, 0x00, 0x00, 0x10, 0x20})).empty());  // length 5, 3 left
  EXPECT_EQ(decoder.rxErrors(), std::nullopt);                                            // nothing taken from it
  EXPECT_TRUE(decoder.decode(message(1, {0x42, 0x01})).empty());                          // no number byte
  EXPECT_TRUE(decoder.decode(message(1, {0xC1, 0x03, 0x00, 0xF0})).empty());             // half a timestamp
  EXPECT_TRUE(decoder.decode(message(1, {0x41, 0x03, 0x00})).empty());                   // no load byte
  EXPECT_TRUE(decoder.decode(message(1, {0x43, 0x01, 0x04, 0x00})).empty());             // error: length 3, 1 left
  // The cut error record had flag 0x04, which would have meant a warning; since its payload is
  // incomplete, the state stays unset.
  EXPECT_EQ(decoder.lastBusState(), std::nullopt);
}

}  // namespace
