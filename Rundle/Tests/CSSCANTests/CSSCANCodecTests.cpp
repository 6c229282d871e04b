/*
 * Pins down the serial record format from both sides: length codes and checksums, encoded transmit
 * records and decoded received ones. The encoder cases compare whole wire images written out as
 * literals. The decoder cases build their input with the helpers of CSSRecords.h, where the CRC is
 * added to the plain body before escaping, because it covers the unescaped bytes. A decoder keeps
 * partial input between calls, so the tests on split and over-long records feed one several times,
 * while each table case starts with a fresh one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "CSSCAN/Protocol/CSSCANCodec.h"
#include "CSSCAN/Protocol/CSSCANProtocol.h"
#include "CSSRecords.h"

namespace {

using CANCore::CANError;
using CANCore::CANException;
using CANCore::CANFrame;
using CSSCAN::CSSCANDecoder;
using CSSCAN::CSSCANEncoder;
using CSSCAN::CSSCANProtocol;
using CSSCAN::CSSCANRecord;
using namespace CSSTesting;

// Counts up from first, and the cast wraps past 0xFF. 64 bytes from 0x70 run up to 0xAF and so
// include both 0x7D and 0x7E, the two bytes that need escaping.
Bytes iota(std::size_t n, std::uint8_t first = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Encoding cases leave the timestamp out; decoding cases give it in microseconds.
CANFrame classic(std::uint32_t id, bool extended, Bytes data, std::optional<std::uint64_t> timestamp = {}) {
  return CANFrame(id, extended, false, false, false, false, data, timestamp);
}

// Differs from classic in the fourth argument alone, which marks CAN FD. The bit-rate switch stays
// off, since the encoder refuses it.
CANFrame fd(std::uint32_t id, bool extended, Bytes data, std::optional<std::uint64_t> timestamp = {}) {
  return CANFrame(id, extended, false, true, false, false, data, timestamp);
}

// --- protocol ----------------------------------------------------------------------------------

TEST(CSSCANProtocol, ChecksumIsCRC16ARC) {
  // The nine ASCII digits are the customary check input for CRC algorithms, and CRC-16/ARC gives
  // 0xBB3D for them.
  const std::string check = "123456789";
  EXPECT_EQ(CSSCANProtocol::checksum(Bytes(check.begin(), check.end())), 0xBB3D);
  EXPECT_EQ(CSSCANProtocol::checksum(Bytes{}), 0x0000);
  // These are the unescaped bytes of the "standard" encode case below, where 0xD85B appears as D8
  // 5B before the end flag.
  EXPECT_EQ(CSSCANProtocol::checksum(Bytes{0x03, 0, 0, 0x01, 0x23, 2, 0x11, 0x22}), 0xD85B);
}

TEST(CSSCANProtocol, LengthCodes) {
  for (int n = 0; n <= 8; ++n) {
    EXPECT_EQ(CSSCANProtocol::dlc(n, false), std::optional<std::uint8_t>(n));
    EXPECT_EQ(CSSCANProtocol::dlc(n, true), std::optional<std::uint8_t>(n));
  }
  // Above 8 bytes the codes stand for fixed steps that only CAN FD has, so the same lengths yield
  // no code in classic mode.
  const std::vector<std::pair<int, int>> fdTable{{12, 9}, {16, 10}, {20, 11}, {24, 12}, {32, 13}, {48, 14}, {64, 15}};
  for (const auto& [n, code] : fdTable) {
    EXPECT_EQ(CSSCANProtocol::dlc(n, true), std::optional<std::uint8_t>(code)) << n;
    EXPECT_EQ(CSSCANProtocol::dlc(n, false), std::nullopt) << n;
  }
  // Lengths between two steps are not rounded up: 13 gives no code, not the 10 that stands for 16.
  // 65 is one past the largest payload.
  for (int n : {-1, 9, 13, 63, 65}) EXPECT_EQ(CSSCANProtocol::dlc(n, true), std::nullopt) << n;
}

TEST(CSSCANProtocol, ModelTable) {
  EXPECT_TRUE(CSSCANProtocol::matches(0x04D8, 0xEB18));
  EXPECT_TRUE(CSSCANProtocol::matches(0x1CBE, 0x021A));
  // Vendor and product must match as a pair; both halves are known here, but from different
  // models.
  EXPECT_FALSE(CSSCANProtocol::matches(0x04D8, 0x021A));
  EXPECT_FALSE(CSSCANProtocol::matches(0x0403, 0x6015));
  EXPECT_EQ(CSSCANProtocol::model(0x04D8, 0xEB18), "CANmod");
  EXPECT_EQ(CSSCANProtocol::model(0x1CBE, 0x021A), "CLX000");
  EXPECT_EQ(CSSCANProtocol::model(0x1CBE, 0xEB18), std::nullopt);
}

// --- encoder -----------------------------------------------------------------------------------

struct EncodeCase {
  // Becomes the suffix of the test name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* name;
  CANFrame frame;
  Bytes wire;
};

class CSSCANEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(CSSCANEncode, WritesTheFlaggedStuffedRecord) { EXPECT_EQ(CSSCANEncoder::encode(GetParam().frame), GetParam().wire); }

// Type 0x23 is the transmit kind 3 plus the CAN FD bit 0x20, and 0x09 is the length code for 12
// bytes. The data 0 to 11 hold no flag or escape byte, so they go out unchanged, followed by the
// CRC 0x32C0.
Bytes fd12Wire() {
  Bytes wire{0x7E, 0x23, 0x00, 0x00, 0x01, 0x23, 0x09};
  const Bytes data = iota(12);
  wire.insert(wire.end(), data.begin(), data.end());
  wire.insert(wire.end(), {0x32, 0xC0, 0x7E});
  return wire;
}

// A record is flag, type, four identifier bytes with the high byte first, length code, data, CRC
// and flag. An extended identifier sets bit 29, so 0x18DAF110 goes out as 38 DA F1 10. Escaping
// writes 0x7D and then the byte XOR 0x20: 0x7E becomes 7D 5E and 0x7D becomes 7D 5D. Type 0x13
// adds the remote bit 0x10 to kind 3, and the four data bytes survive only as length code 4.
INSTANTIATE_TEST_SUITE_P(
    Table, CSSCANEncode,
    testing::Values(
        EncodeCase{"standard", classic(0x123, false, {0x11, 0x22}),
                   {0x7E, 0x03, 0x00, 0x00, 0x01, 0x23, 0x02, 0x11, 0x22, 0xD8, 0x5B, 0x7E}},
        EncodeCase{"extended", classic(0x18DAF110, true, {}), {0x7E, 0x03, 0x38, 0xDA, 0xF1, 0x10, 0x00, 0xDD, 0xC6, 0x7E}},
        // Identifier 0x7E and data byte 0x7D are escaped.
        EncodeCase{"escaped", classic(0x7E, false, {0x7D}),
                   {0x7E, 0x03, 0x00, 0x00, 0x00, 0x7D, 0x5E, 0x01, 0x7D, 0x5D, 0xA9, 0x92, 0x7E}},
        // A remote frame's data only state the requested length.
        EncodeCase{"remote", CANFrame(0x123, false, true, false, false, false, {1, 2, 3, 4}),
                   {0x7E, 0x13, 0x00, 0x00, 0x01, 0x23, 0x04, 0x90, 0x4B, 0x7E}},
        EncodeCase{"fd_twelve", fd(0x123, false, iota(12)), fd12Wire()}),
    [](const auto& info) { return std::string(info.param.name); });

struct EncodeFailure {
  const char* name;
  CANFrame frame;
  CANError error;
};

class CSSCANEncodeRefusal : public testing::TestWithParam<EncodeFailure> {};

TEST_P(CSSCANEncodeRefusal, ThrowsTheFirstFailingCheck) {
  try {
    CSSCANEncoder::encode(GetParam().frame);
    ADD_FAILURE() << "encoded";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), GetParam().error);
  }
}

// Resizes the data of its own copy, so that a case can hold a length such as 9 or 13 that has no
// length code.
CANFrame withLength(CANFrame f, std::size_t n) {
  f.data.resize(n);
  return f;
}

const std::string brsText = "the CSS serial protocol has no bit-rate-switch flag; BRS is set by device configuration";

// Some frames break several rules at once to fix the order of the checks. The first is remote,
// switches bit rate and has identifier 0x900, above the standard limit 0x7FF, yet is refused for
// being remote. The second is refused for its bit-rate switch, again before the identifier.
// 0x20000000 is one past the extended limit and comes with 9 bytes, which puts the identifier
// check before the length check. A remote frame keeps to the classic limit of 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, CSSCANEncodeRefusal,
    testing::Values(
        EncodeFailure{"fd_remote", CANFrame(0x900, false, true, true, true), CANError::invalidFrame("CAN FD has no remote frames")},
        EncodeFailure{"fd_brs", CANFrame(0x900, false, false, true, true), CANError::notSupported(brsText)},
        EncodeFailure{"standard_800", classic(0x800, false, {}), CANError::invalidFrame("id out of range")},
        EncodeFailure{"extended_too_big", withLength(classic(0x20000000, true, {}), 9),
                      CANError::invalidFrame("id out of range")},
        EncodeFailure{"classic_nine", withLength(classic(0x1, false, {}), 9),
                      CANError::invalidFrame("9 bytes is not a valid Classic CAN payload length")},
        EncodeFailure{"remote_nine", withLength(CANFrame(0x1, false, true), 9),
                      CANError::invalidFrame("9 bytes is not a valid Classic CAN payload length")},
        EncodeFailure{"fd_thirteen", withLength(fd(0x1, false, {}), 13),
                      CANError::invalidFrame("13 bytes is not a valid CAN FD payload length")}),
    [](const auto& info) { return std::string(info.param.name); });

// --- decoder -----------------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  Bytes stream;
  // Empty where the stream must be dropped; the decoder reports bad input by yielding nothing, not
  // by throwing.
  std::vector<CSSCANRecord> records;
};

class CSSCANDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(CSSCANDecode, YieldsTheValidRecordsOnly) {
  CSSCANDecoder decoder;
  EXPECT_EQ(decoder.decode(GetParam().stream), GetParam().records);
}

CSSCANRecord rx(CANFrame frame, bool echo = false) { return CSSCANRecord{std::move(frame), echo}; }

// Cuts the body before framed adds the CRC, so the short record is refused for its length and not
// for a wrong checksum.
Bytes truncated(Bytes body, std::size_t n) {
  body.resize(n);
  return body;
}

// The low type bits are 1 for a received frame and 2 for an echo; 0x10 marks remote and 0x20 CAN
// FD. The timestamp is (seconds * 1000 + milliseconds) * 1000, so 3 s and 250 ms give 3250000, and
// the largest seconds value needs 64-bit arithmetic. Identifier bit 29 means extended, and bits 30
// and 31 are dropped: 0xC0000123 is standard 0x123. Classic code 12 means 8 bytes, so ten data
// bytes yield the first eight, while 11 bytes for CAN FD code 9 are too few.
INSTANTIATE_TEST_SUITE_P(
    Table, CSSCANDecode,
    testing::Values(
        DecodeCase{"classic", framed(receivedBody(0x01, 3, 250, 0x123, 2, {0xAA, 0xBB})),
                   {rx(classic(0x123, false, {0xAA, 0xBB}, 3250000))}},
        DecodeCase{"extended_echo", framed(receivedBody(0x02, 0, 1, 0x20000000 | 0x18DAF110, 0)),
                   {rx(classic(0x18DAF110, true, {}, 1000), true)}},
        DecodeCase{"top_bits_ignored", framed(receivedBody(0x01, 0, 0, 0xC0000123, 0)), {rx(classic(0x123, false, {}, 0))}},
        DecodeCase{"classic_code_twelve_is_eight", framed(receivedBody(0x01, 0, 0, 0x1, 12, iota(10))),
                   {rx(classic(0x1, false, iota(8), 0))}},
        DecodeCase{"fd_code_nine_is_twelve", framed(receivedBody(0x21, 0, 0, 0x1, 9, iota(12))),
                   {rx(fd(0x1, false, iota(12), 0))}},
        DecodeCase{"fd_sixty_four", framed(receivedBody(0x22, 1, 0, 0x7E, 15, iota(64, 0x70))),
                   {rx(fd(0x7E, false, iota(64, 0x70), 1000000), true)}},
        DecodeCase{"fd_too_few_bytes", framed(receivedBody(0x21, 0, 0, 0x1, 9, iota(11))), {}},
        DecodeCase{"remote_ignores_code", framed(receivedBody(0x11, 0, 0, 0x1, 8)),
                   {rx(CANFrame(0x1, false, true, false, false, false, {}, 0))}},
        DecodeCase{"remote_echo", framed(receivedBody(0x12, 0, 0, 0x1, 3)),
                   {rx(CANFrame(0x1, false, true, false, false, false, {}, 0), true)}},
        DecodeCase{"seconds_big", framed(receivedBody(0x01, 0xFFFFFFFF, 999, 0x1, 0)),
                   {rx(classic(0x1, false, {}, (0xFFFFFFFFull * 1000 + 999) * 1000))}},
        DecodeCase{"escaped_bytes", framed(receivedBody(0x01, 0, 0x7D7E, 0x7E, 2, {0x7D, 0x7E})),
                   {rx(classic(0x7E, false, {0x7D, 0x7E}, 0x7D7E * 1000))}},
        DecodeCase{"bad_crc", concat({{0x7E}, withCRC(receivedBody(0x01, 0, 0, 0x1, 0), true), {0x7E}}), {}},
        DecodeCase{"transmit_type", framed(receivedBody(0x03, 0, 0, 0x1, 0)), {}},
        DecodeCase{"remote_fd_type", framed(receivedBody(0x31, 0, 0, 0x1, 0)), {}},
        DecodeCase{"high_type_bits", framed(receivedBody(0x41, 0, 0, 0x1, 0)), {}},
        DecodeCase{"code_sixteen", framed(receivedBody(0x01, 0, 0, 0x1, 16)), {}},
        DecodeCase{"too_short", framed(truncated(receivedBody(0x01, 0, 0, 0x1, 0), 11)), {}},
        DecodeCase{"escape_last", Bytes{0x7E, 0x01, 0x02, 0x7D, 0x7E}, {}},
        DecodeCase{"flag_after_flag", Bytes{0x7E, 0x7E, 0x7E}, {}},
        DecodeCase{"two_records_one_flag",
                   concat({{0x7E}, stuffed(withCRC(receivedBody(0x01, 0, 0, 0x1, 0))), {0x7E},
                           stuffed(withCRC(receivedBody(0x01, 0, 0, 0x2, 0))), {0x7E}}),
                   {rx(classic(0x1, false, {}, 0)), rx(classic(0x2, false, {}, 0))}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CSSCANDecoder, ARecordSplitOverReadsDecodesWhenItsEndArrives) {
  const Bytes wire = framed(receivedBody(0x01, 1, 2, 0x7E, 1, {0x7D}));
  // Tries each split point, including those between 0x7D and the byte it escapes, so an escape
  // must survive from one call to the next. The cut stops short of the full size, which leaves at
  // least the end flag for the second call.
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    CSSCANDecoder decoder;
    EXPECT_TRUE(decoder.decode(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut))).empty()) << cut;
    EXPECT_EQ(decoder.decode(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end())),
              std::vector<CSSCANRecord>{rx(classic(0x7E, false, {0x7D}, 1002000))})
        << cut;
  }
}

TEST(CSSCANDecoder, AnOverLongRecordIsDroppedAndTheNextOneStillDecodes) {
  CSSCANDecoder decoder;
  // Bytes that arrive before the first flag are buffered too, and 157 is one more than the cap
  // allows.
  EXPECT_TRUE(decoder.decode(Bytes(157, 0x41)).empty());
  EXPECT_LE(decoder.bufferedBytes(), CSSCANProtocol::maxStuffedRecord);
  const Bytes next = framed(receivedBody(0x01, 0, 0, 0x5, 0));
  EXPECT_EQ(decoder.decode(next), std::vector<CSSCANRecord>{rx(classic(0x5, false, {}, 0))});

  // Megabytes without a flag never grow the buffer beyond one record's worth.
  for (int i = 0; i < 100; ++i) {
    // The input consists of escape bytes only, so the opening flag of the next record must still
    // count as a flag and not as an escaped byte.
    decoder.decode(Bytes(10000, 0x7D));
    ASSERT_LE(decoder.bufferedBytes(), CSSCANProtocol::maxStuffedRecord);
  }
  EXPECT_EQ(decoder.decode(next), std::vector<CSSCANRecord>{rx(classic(0x5, false, {}, 0))});

  // The cap: 156 stuffed bytes are kept, the 157th empties the buffer.
  CSSCANDecoder capped;
  capped.decode(Bytes(156, 0x41));
  EXPECT_EQ(capped.bufferedBytes(), 156u);
  capped.decode(Bytes{0x41});
  // The byte that exceeds the cap is not kept as the start of a new record either, hence 0 and not
  // 1.
  EXPECT_EQ(capped.bufferedBytes(), 0u);

  // A 64-byte CAN FD record with most bytes escaped stays below the cap and decodes.
  const Bytes record = withCRC(receivedBody(0x21, 0x7E7E7E7E, 0x7E7E, 0x1E7E7E7E, 15, Bytes(64, 0x7E)));
  const Bytes inner = stuffed(record);
  EXPECT_GE(inner.size(), 150u);
  ASSERT_LE(inner.size(), CSSCANProtocol::maxStuffedRecord);
  EXPECT_EQ(decoder.decode(concat({{0x7E}, inner, {0x7E}})).size(), 1u);
}

TEST(CSSCANRoundTrip, TransmitRecordsCarryTheirCRC) {
  // Encoded records are transmit records (kind 3): a decoder refuses them, but their CRC holds.
  for (const CANFrame& frame : {classic(0x7E, false, {0x7E, 0x7D}), fd(0x1FFFFFFF, true, iota(64)),
                                CANFrame(0x7FF, false, true, false, false, false, {0, 0})}) {
    const Bytes wire = CSSCANEncoder::encode(frame);
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(wire.front(), 0x7E);
    EXPECT_EQ(wire.back(), 0x7E);
    Bytes record;
    // Undoes the escaping between the two flags. The ++i consumes the escaped byte together with
    // its 0x7D; a bare 0x7E in here would end the record early.
    for (std::size_t i = 1; i + 1 < wire.size(); ++i) {
      ASSERT_NE(wire[i], 0x7E);
      record.push_back(wire[i] == 0x7D ? static_cast<std::uint8_t>(wire[++i] ^ 0x20) : wire[i]);
    }
    // The CRC comes last, high byte first, and covers the unescaped record without its own two
    // bytes.
    const std::uint16_t crc = static_cast<std::uint16_t>((record[record.size() - 2] << 8) | record.back());
    EXPECT_EQ(crc, CSSCANProtocol::checksum(Bytes(record.begin(), record.end() - 2)));
  }
}

}  // namespace
