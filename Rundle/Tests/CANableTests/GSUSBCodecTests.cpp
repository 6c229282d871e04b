/*
 * Checks the translation between CAN frames and the gs_usb host frame byte layout, in both
 * directions. Table-driven suites feed one case at a time to the encoder or to a fresh decoder and
 * compare the whole result, while separate tests cover what a decoder remembers between calls:
 * leftover bytes, the extended clock and the last reported bus state. Input bytes come from small
 * builders, with errorRecord layered on record, and expected values from received and status.
 * Decoder input must match the decoder's timestamp setting, since that decides whether a record is
 * 20 or 24 bytes long.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "CANable/Protocol/GSUSBCodec.h"
#include "CANable/Protocol/GSUSBProtocol.h"

namespace {

using CANCore::CANBusState;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANStatusEvent;
using CANable::GSUSBDecoder;
using CANable::GSUSBEncoder;
using CANable::GSUSBProtocol;
using Bytes = std::vector<std::uint8_t>;
using ErrorKind = CANStatusEvent::ErrorKind;

// Sets just the four classic CAN fields and leaves the rest at their defaults, so CAN FD,
// timestamp and transmit cases start from this value and change one field more.
CANFrame frame(std::uint32_t id, bool extended, bool remote, CANCore::CANPayload data) {
  CANFrame f;
  f.id = id;
  f.isExtended = extended;
  f.isRemote = remote;
  f.data = data;
  return f;
}

// The name becomes the suffix of the generated test name, so it must be unique within its table
// and hold only letters, digits and underscores.
struct EncodeCase {
  const char* name;
  CANFrame frame;
  std::uint32_t echoID;
  Bytes expected;
};

class GSUSBEncoding : public testing::TestWithParam<EncodeCase> {};

TEST_P(GSUSBEncoding, WritesTheHostFrame) {
  EXPECT_EQ(GSUSBEncoder::encode(GetParam().frame, GetParam().echoID), GetParam().expected);
}

// The expected bytes are the echo ID and the CAN ID word, both little-endian, then the DLC, three
// zero bytes and eight data bytes padded with zeros. The top bits of the ID word are flags:
// 0x80000000 for extended and 0x40000000 for remote. So 0x12345678 extended becomes 0x92345678,
// written 78 56 34 92, and 0x1FFFFFFF with both flags becomes 0xDFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Table, GSUSBEncoding,
    testing::Values(
        EncodeCase{"standard", frame(0x123, false, false, {0x01, 0x02, 0x03}), 5,
                   Bytes{0x05, 0, 0, 0, 0x23, 0x01, 0, 0, 3, 0, 0, 0, 0x01, 0x02, 0x03, 0, 0, 0, 0, 0}},
        EncodeCase{"extended_full", frame(0x12345678, true, false, {1, 2, 3, 4, 5, 6, 7, 8}), 0x7FFFFFFF,
                   Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0x78, 0x56, 0x34, 0x92, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        // A remote frame carries DLC 0 and no data, even when the value holds bytes.
        EncodeCase{"standard_remote_with_data", frame(0x7FF, false, true, {0xAA, 0xBB}), 0,
                   Bytes{0, 0, 0, 0, 0xFF, 0x07, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EncodeCase{"extended_remote", frame(0x1FFFFFFF, true, true, {}), 1,
                   Bytes{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xDF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EncodeCase{"empty_standard", frame(0x000, false, false, {}), 2,
                   Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  CANFrame frame;
  CANError expected;
};

class GSUSBEncodingRefusals : public testing::TestWithParam<RefusalCase> {};

// FAIL() returns from the test body when encode does not throw. An exception of another type is
// not caught here, and GoogleTest reports it as a failure of its own.
TEST_P(GSUSBEncodingRefusals, ThrowsBeforeWriting) {
  try {
    GSUSBEncoder::encode(GetParam().frame, 0);
    FAIL() << "encoded";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), GetParam().expected);
  }
}

CANFrame fdFrame() {
  CANFrame f = frame(0x100, false, false, {1});
  f.isFD = true;
  return f;
}

// One byte more than a classic frame can carry. The payload type itself accepts nine bytes, so the
// limit has to be enforced by the encoder.
CANFrame nineBytes() {
  CANFrame f = frame(0x100, false, false, {});
  f.data = CANCore::CANPayload{1, 2, 3, 4, 5, 6, 7, 8, 9};
  return f;
}

// The identifiers sit one above the largest legal value: 0x7FF + 1 = 0x800 for 11 bits and
// 0x1FFFFFFF + 1 = 0x20000000 for 29 bits. Each row breaks a single rule, so the expected error
// does not depend on the order of the encoder's checks.
INSTANTIATE_TEST_SUITE_P(
    Table, GSUSBEncodingRefusals,
    testing::Values(
        RefusalCase{"fd", fdFrame(), CANError::notSupported("CANable cannot transmit CAN FD frames")},
        RefusalCase{"extended_id", frame(0x20000000, true, false, {}),
                    CANError::invalidFrame("id 0x20000000 out of range for 29-bit identifier")},
        RefusalCase{"standard_id", frame(0x800, false, false, {}),
                    CANError::invalidFrame("id 0x800 out of range for 11-bit identifier")},
        RefusalCase{"payload", nineBytes(), CANError::invalidFrame("payload 9 bytes exceeds 8")}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

/// A host frame as the adapter sends it.
Bytes record(std::uint32_t echoID, std::uint32_t canID, std::uint8_t dlc, Bytes data,
             std::optional<std::uint32_t> timestamp = std::nullopt) {
  Bytes out;
  GSUSBProtocol::appendLE32(echoID, out);
  GSUSBProtocol::appendLE32(canID, out);
  // The DLC is written as given and is not derived from the data, so a case can claim 2 bytes
  // while carrying 3, or claim a DLC of 12.
  out.insert(out.end(), {dlc, 0, 0, 0});
  // Pads or cuts the data to the fixed eight-byte field, which keeps a record at 20 bytes, or 24
  // with a timestamp, whatever the DLC says.
  data.resize(8, 0);
  out.insert(out.end(), data.begin(), data.end());
  if (timestamp) GSUSBProtocol::appendLE32(*timestamp, out);
  return out;
}

// The frame expected from the decoder. The transmit flag is set for an echo of a frame the host
// sent, and the timestamp stays empty when the decoder runs without hardware timestamps.
CANFrame received(std::uint32_t id, bool extended, bool remote, CANCore::CANPayload data,
                  std::optional<std::uint64_t> timestamp = std::nullopt, bool transmit = false) {
  CANFrame f = frame(id, extended, remote, data);
  f.timestamp = timestamp;
  f.isTransmit = transmit;
  return f;
}

// The two flags are passed to the decoder's constructor. An empty expected list means the input
// must be consumed without producing an event.
struct DecodeCase {
  const char* name;
  bool hasTimestamp;
  bool deliverEchoes;
  Bytes input;
  std::vector<CANEvent> expected;
};

class GSUSBDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(GSUSBDecoding, YieldsTheEvents) {
  GSUSBDecoder decoder(GetParam().hasTimestamp, GetParam().deliverEchoes);
  EXPECT_EQ(decoder.decode(GetParam().input), GetParam().expected);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Echo ID 0xFFFFFFFF marks a frame received from the bus; another value, such as 5, marks the echo
// of a sent frame, which is dropped unless echoes are delivered. In the masked case 0xF923 & 0x7FF
// gives 0x123. A DLC above 8 is limited to 8 data bytes, and a remote frame yields no data even
// with a DLC of 5.
INSTANTIATE_TEST_SUITE_P(
    Table, GSUSBDecoding,
    testing::Values(
        DecodeCase{"standard", false, false, record(0xFFFFFFFF, 0x123, 2, {0xA1, 0xA2, 0xA3}),
                   {received(0x123, false, false, {0xA1, 0xA2})}},
        // Identifier bits beyond 11 are masked for a standard frame.
        DecodeCase{"standard_masked", false, false, record(0xFFFFFFFF, 0x0000F923, 1, {7}),
                   {received(0x123, false, false, {7})}},
        DecodeCase{"extended", false, false, record(0xFFFFFFFF, 0x92345678, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
                   {received(0x12345678, true, false, {1, 2, 3, 4, 5, 6, 7, 8})}},
        DecodeCase{"dlc_12_gives_8", false, false, record(0xFFFFFFFF, 0x10, 12, {1, 2, 3, 4, 5, 6, 7, 8}),
                   {received(0x10, false, false, {1, 2, 3, 4, 5, 6, 7, 8})}},
        DecodeCase{"remote_has_no_data", false, false, record(0xFFFFFFFF, 0x40000010, 5, {1, 2, 3, 4, 5}),
                   {received(0x10, false, true, {})}},
        DecodeCase{"echo_dropped", false, false, record(5, 0x123, 1, {1}), {}},
        DecodeCase{"echo_delivered_in_loopback", false, true, record(5, 0x123, 1, {1}),
                   {received(0x123, false, false, {1}, std::nullopt, true)}},
        DecodeCase{"timestamped", true, false, record(0xFFFFFFFF, 0x1, 0, {}, 1000),
                   {received(0x1, false, false, {}, 1000)}},
        DecodeCase{"two_records_one_buffer", false, false,
                   concat({record(0xFFFFFFFF, 0x1, 1, {1}), record(0xFFFFFFFF, 0x2, 1, {2})}),
                   {received(0x1, false, false, {1}), received(0x2, false, false, {2})}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Two 20-byte records are split into reads of 13, 20 and 7 bytes. The first cut falls after the
// 12-byte header and one data byte. The second read ends at byte 33, so it completes the first
// record and leaves 13 bytes of the next one waiting.
TEST(GSUSBDecoder, APartialHostFrameCompletesWithTheNextRead) {
  GSUSBDecoder decoder(false, false);
  const Bytes whole = concat({record(0xFFFFFFFF, 0x321, 3, {1, 2, 3}), record(0xFFFFFFFF, 0x322, 0, {})});
  EXPECT_TRUE(decoder.decode(std::span(whole).first(13)).empty());
  EXPECT_EQ(decoder.bufferedBytes(), 13u);
  EXPECT_EQ(decoder.decode(std::span(whole).subspan(13, 20)),
            (std::vector<CANEvent>{received(0x321, false, false, {1, 2, 3})}));
  EXPECT_EQ(decoder.decode(std::span(whole).subspan(33)), (std::vector<CANEvent>{received(0x322, false, false, {})}));
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

// The adapter's counter has 32 bits, while event timestamps have 64. Going from 0xFFFFFFF0 to
// 0x00000010 must count as a wrap: 0x100000010 - 0xFFFFFFF0 = 0x20. Without the extension the
// second timestamp would be smaller than the first.
TEST(GSUSBDecoder, TimestampsKeepIncreasingPastTheWrap) {
  GSUSBDecoder decoder(true, false);
  const auto first = decoder.decode(record(0xFFFFFFFF, 0x1, 0, {}, 0xFFFFFFF0));
  // The clock advances on records that are dropped, too (an echo here).
  EXPECT_TRUE(decoder.decode(record(7, 0x1, 0, {}, 0xFFFFFFF8)).empty());
  const auto second = decoder.decode(record(0xFFFFFFFF, 0x1, 0, {}, 0x00000010));
  // ASSERT rather than EXPECT, because indexing an empty vector below would be undefined
  // behaviour.
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  const auto t1 = std::get<CANFrame>(first[0]).timestamp.value();
  const auto t2 = std::get<CANFrame>(second[0]).timestamp.value();
  EXPECT_EQ(t2 - t1, 0x20u);
}

// --- error frames ------------------------------------------------------------------------------

/// An error frame: class bits in the CAN ID word, SocketCAN layout in the data bytes.
Bytes errorRecord(std::uint32_t errorClass, std::uint8_t controller, std::uint8_t protocolType, std::uint8_t location,
                  std::uint8_t tx = 0, std::uint8_t rx = 0) {
  // 0x20000000 is the error flag in the ID word. The controller status goes in data byte 1, the
  // protocol error type in byte 2, its location in byte 3, and the transmit and receive error
  // counters in bytes 6 and 7.
  return record(0xFFFFFFFF, 0x20000000 | errorClass, 8, {0, controller, protocolType, location, 0, 0, tx, rx});
}

// An empty kind means the event reports just a state or an overrun. An empty onTransmit means the
// direction is unknown, which differs from false, an error seen while not transmitting.
CANStatusEvent status(CANBusState state, std::optional<ErrorKind> kind, std::optional<bool> onTransmit,
                      std::int64_t tx = 0, std::int64_t rx = 0, bool overrun = false) {
  CANStatusEvent e;
  e.kind = CANStatusEvent::Kind::error;
  e.busState = state;
  e.rxErrors = rx;
  e.txErrors = tx;
  e.receiveOverrun = overrun;
  e.errorKind = kind;
  e.errorOnTransmit = onTransmit;
  return e;
}

struct ErrorCase {
  const char* name;
  Bytes input;
  std::optional<CANStatusEvent> expected;  // the first error frame of a fresh decoder
};

class GSUSBErrorFrames : public testing::TestWithParam<ErrorCase> {};

TEST_P(GSUSBErrorFrames, Classifies) {
  // A new decoder per case matters, because the decoder leaves out an error frame that repeats the
  // state it last reported.
  GSUSBDecoder decoder(false, false);
  const auto events = decoder.decode(GetParam().input);
  if (!GetParam().expected) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<CANStatusEvent>(events[0]), *GetParam().expected);
}

// Several rows pin down which field wins. Type 0x08 is a bit error at location 0 but an
// acknowledgement error at location 0x1B, and location 0x08 means CRC unless the class is
// arbitration lost (0x02). Type bit 0x80 gives the direction, so 0x84 is a stuff error (0x04) on
// transmit. A bus error with neither type nor location leaves the direction unknown.
INSTANTIATE_TEST_SUITE_P(
    Table, GSUSBErrorFrames,
    testing::Values(
        ErrorCase{"no_ack", errorRecord(0x20, 0, 0, 0, 8, 0), status(CANBusState::active, ErrorKind::acknowledgement, true, 8, 0)},
        ErrorCase{"ack_delimiter", errorRecord(0x80, 0, 0x08, 0x1B), status(CANBusState::active, ErrorKind::acknowledgement, false)},
        ErrorCase{"ack_slot", errorRecord(0x80, 0, 0, 0x19), status(CANBusState::active, ErrorKind::acknowledgement, false)},
        ErrorCase{"arbitration_lost", errorRecord(0x02, 0, 0x04, 0x08), status(CANBusState::active, ErrorKind::arbitrationLost, true)},
        ErrorCase{"crc_sequence", errorRecord(0x80, 0, 0, 0x08, 0, 9), status(CANBusState::active, ErrorKind::crc, false, 0, 9)},
        ErrorCase{"crc_delimiter", errorRecord(0x80, 0, 0, 0x18), status(CANBusState::active, ErrorKind::crc, false)},
        ErrorCase{"stuff_on_transmit", errorRecord(0x80, 0, 0x84, 0), status(CANBusState::active, ErrorKind::stuff, true)},
        ErrorCase{"form", errorRecord(0x80, 0, 0x02, 0x0A), status(CANBusState::active, ErrorKind::form, false)},
        ErrorCase{"bit0", errorRecord(0x80, 0, 0x08, 0), status(CANBusState::active, ErrorKind::bit, false)},
        ErrorCase{"bit_single", errorRecord(0x80, 0, 0x01, 0), status(CANBusState::active, ErrorKind::bit, false)},
        ErrorCase{"bit1", errorRecord(0x80, 0, 0x10, 0), status(CANBusState::active, ErrorKind::bit, false)},
        ErrorCase{"bus_error_class_only", errorRecord(0x80, 0, 0, 0), status(CANBusState::active, ErrorKind::unspecified, std::nullopt)},
        ErrorCase{"overload_bit_unspecified", errorRecord(0, 0, 0x20, 0), status(CANBusState::active, ErrorKind::unspecified, false)},
        ErrorCase{"bus_off", errorRecord(0x40, 0, 0, 0), status(CANBusState::busOff, std::nullopt, std::nullopt)},
        ErrorCase{"passive_rx", errorRecord(0x04, 0x10, 0, 0, 0, 128), status(CANBusState::passive, std::nullopt, std::nullopt, 0, 128)},
        ErrorCase{"passive_tx", errorRecord(0x04, 0x20, 0, 0, 130, 0), status(CANBusState::passive, std::nullopt, std::nullopt, 130, 0)},
        ErrorCase{"warning_rx", errorRecord(0x04, 0x04, 0, 0, 0, 96), status(CANBusState::warning, std::nullopt, std::nullopt, 0, 96)},
        ErrorCase{"warning_tx", errorRecord(0x04, 0x08, 0, 0, 97, 0), status(CANBusState::warning, std::nullopt, std::nullopt, 97, 0)},
        ErrorCase{"rx_overflow", errorRecord(0x04, 0x01, 0, 0), status(CANBusState::active, std::nullopt, std::nullopt, 0, 0, true)},
        ErrorCase{"active_bit_only", errorRecord(0, 0, 0x40, 0), status(CANBusState::active, std::nullopt, std::nullopt)}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The decoder compares an error frame with what it reported before. The receive warning (0x04) is
// news once, then receive passive (0x10) changes the state, and 0x11 adds the overflow bit 0x01 to
// that same state. The last two inputs are identical stuff errors, and both must come through.
TEST(GSUSBDecoderErrors, RepeatedErrorFramesWithoutNewsYieldOnce) {
  GSUSBDecoder decoder(false, false);
  const Bytes quiet = errorRecord(0x04, 0x04, 0, 0, 0, 96);
  EXPECT_EQ(decoder.decode(quiet).size(), 1u);
  EXPECT_TRUE(decoder.decode(quiet).empty());
  // A change of state is news again; so is an overflow with an unchanged state.
  EXPECT_EQ(decoder.decode(errorRecord(0x04, 0x10, 0, 0, 0, 128)).size(), 1u);
  EXPECT_EQ(decoder.decode(errorRecord(0x04, 0x11, 0, 0, 0, 128)).size(), 1u);
  // A kind is always reported.
  EXPECT_EQ(decoder.decode(errorRecord(0x80, 0x10, 0x04, 0, 0, 128)).size(), 1u);
  EXPECT_EQ(decoder.decode(errorRecord(0x80, 0x10, 0x04, 0, 0, 128)).size(), 1u);
}

// Built with record directly because errorRecord has no timestamp parameter. The ID word
// 0x20000040 combines the error flag with the bus-off class 0x40.
TEST(GSUSBDecoderErrors, ErrorFramesCarryTheHardwareTimestamp) {
  GSUSBDecoder decoder(true, false);
  const Bytes input = record(0xFFFFFFFF, 0x20000040, 8, {0, 0, 0, 0, 0, 0, 0, 0}, 500);
  const auto events = decoder.decode(input);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<CANStatusEvent>(events[0]).timestamp, 500u);
  EXPECT_EQ(std::get<CANStatusEvent>(events[0]).busState, CANBusState::busOff);
}

}  // namespace
