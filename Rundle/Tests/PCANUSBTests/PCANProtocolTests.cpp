/*
 * Checks the PCAN-USB protocol helpers as plain functions, without a device. Commands built by the
 * library are compared with bytes written out by hand and padded by command(). Bit rates are
 * checked in two steps, from rate to BTR0BTR1 word and from that word to timing segments.
 * Acceptance filters are checked as packed bytes and then as the register writes that carry them,
 * and replies are parsed from raw bytes.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CANCore/CANBitrate.h"
#include "PCANUSB/Protocol/PCANProtocol.h"

namespace {

using CANCore::CANBitrate;
using CANCore::CANBitTimingSegments;
using PCANUSB::Bytes;
using PCANUSB::PCANProtocol::Command;
using PCANUSB::PCANProtocol::RecordType;
namespace PCANCommand = PCANUSB::PCANCommand;

// Pads with zeros to 16 bytes, or cuts a longer head. It does not go through PCANCommand::frame,
// so the expected side stays independent of the code under test.
Bytes command(std::initializer_list<std::uint8_t> head) {
  Bytes out(head);
  out.resize(16, 0);
  return out;
}

struct CommandCase {
  // Becomes the suffix of the test name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  Bytes built;
  Bytes expected;
};

class PCANCommandBytes : public testing::TestWithParam<CommandCase> {};

TEST_P(PCANCommandBytes, AreSixteenBytesFunctionNumberArguments) {
  EXPECT_EQ(GetParam().built.size(), 16u);
  EXPECT_EQ(GetParam().built, GetParam().expected);
}

// The bit-rate word goes out low byte first: 0xC34E is sent as 0x4E, 0xC3. The mode register is
// written like register 17, with register number 0 in its place.
INSTANTIATE_TEST_SUITE_P(
    Table, PCANCommandBytes,
    testing::Values(CommandCase{"bus_off", PCANCommand::busOff(), command({0x03, 0x02, 0x00})},
                    CommandCase{"bus_on", PCANCommand::busOn(), command({0x03, 0x02, 0x01})},
                    CommandCase{"mode_register", PCANCommand::controllerMode(0x01), command({0x09, 0x02, 0x00, 0x01})},
                    CommandCase{"bitrate_500k", PCANCommand::bitrate(0x001C), command({0x01, 0x02, 0x1C, 0x00})},
                    CommandCase{"bitrate_95k", PCANCommand::bitrate(0xC34E), command({0x01, 0x02, 0x4E, 0xC3})},
                    CommandCase{"error_records", PCANCommand::errorRecords(0x06), command({0x0B, 0x02, 0x06})},
                    CommandCase{"silent_normal", PCANCommand::silentMode(0), command({0x03, 0x03, 0x00})},
                    CommandCase{"silent_listen", PCANCommand::silentMode(1), command({0x03, 0x03, 0x01})},
                    CommandCase{"vcc_off", PCANCommand::externalVCC(false), command({0x0A, 0x02, 0x00})},
                    CommandCase{"register_17", PCANCommand::writeRegister(17, 0xAB), command({0x09, 0x02, 17, 0xAB})},
                    CommandCase{"serial", PCANCommand::readSerialNumber(), command({0x06, 0x01})},
                    CommandCase{"device_id", PCANCommand::readDeviceID(), command({0x04, 0x01})},
                    CommandCase{"led_on", PCANCommand::led(true), command({0x0C, 0x02, 0x01})},
                    CommandCase{"led_off", PCANCommand::led(false), command({0x0C, 0x02, 0x00})}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// Two header bytes and fourteen arguments fill the 16 bytes exactly, so the last argument lands at
// index 15. A fifteenth has to throw, since cutting it would send a different command.
TEST(PCANCommandFrame, TakesAtMostFourteenArguments) {
  const Bytes fourteen(14, 0xEE);
  const Bytes built = PCANCommand::frame(Command::led, 2, fourteen);
  EXPECT_EQ(built.size(), 16u);
  EXPECT_EQ(built[15], 0xEE);
  const Bytes fifteen(15, 0xEE);
  EXPECT_THROW(PCANCommand::frame(Command::led, 2, fifteen), std::invalid_argument);
}

TEST(PCANProtocolRecordType, KnownBytesOnly) {
  EXPECT_EQ(PCANUSB::PCANProtocol::recordType(0), std::nullopt);
  EXPECT_EQ(PCANUSB::PCANProtocol::recordType(1), RecordType::error);
  EXPECT_EQ(PCANUSB::PCANProtocol::recordType(2), RecordType::analog);
  EXPECT_EQ(PCANUSB::PCANProtocol::recordType(3), RecordType::busLoad);
  EXPECT_EQ(PCANUSB::PCANProtocol::recordType(4), RecordType::timestamp);
  EXPECT_EQ(PCANUSB::PCANProtocol::recordType(5), RecordType::busEvent);
  EXPECT_EQ(PCANUSB::PCANProtocol::recordType(6), std::nullopt);
  EXPECT_EQ(PCANUSB::PCANProtocol::recordType(0xFF), std::nullopt);
}

// --- bit rates --------------------------------------------------------------------------------

struct RateCase {
  std::int64_t bitsPerSecond;
  std::uint16_t word;
  CANBitTimingSegments segments;
};

class PCANBitrateTable : public testing::TestWithParam<RateCase> {};

TEST_P(PCANBitrateTable, WordAndSegments) {
  const auto& c = GetParam();
  EXPECT_EQ(PCANUSB::pcanBTR0BTR1(CANBitrate(c.bitsPerSecond)), c.word);
  EXPECT_EQ(PCANUSB::pcanSegments(c.word), c.segments);
}

// In 0xC34E the high byte 0xC3 gives prescaler 3 + 1 = 4 and jump width 3 + 1 = 4; the low byte
// 0x4E gives segments 14 + 1 = 15 and 4 + 1 = 5. A bit lasts 1 + 15 + 5 = 21 quanta, and 8000000 /
// (4 * 21) = 95238. The rate is also the test name, so it must not repeat.
INSTANTIATE_TEST_SUITE_P(
    FourteenRates, PCANBitrateTable,
    testing::Values(RateCase{5000, 0x7F7F, {8000000, 64, 16, 8, 2}}, RateCase{10000, 0x672F, {8000000, 40, 16, 3, 2}},
                    RateCase{20000, 0x532F, {8000000, 20, 16, 3, 2}}, RateCase{33333, 0x8B2F, {8000000, 12, 16, 3, 3}},
                    RateCase{47619, 0x1414, {8000000, 21, 5, 2, 1}}, RateCase{50000, 0x472F, {8000000, 8, 16, 3, 2}},
                    RateCase{83333, 0x852B, {8000000, 6, 12, 3, 3}}, RateCase{95238, 0xC34E, {8000000, 4, 15, 5, 4}},
                    RateCase{100000, 0x432F, {8000000, 4, 16, 3, 2}}, RateCase{125000, 0x031C, {8000000, 4, 13, 2, 1}},
                    RateCase{250000, 0x011C, {8000000, 2, 13, 2, 1}}, RateCase{500000, 0x001C, {8000000, 1, 13, 2, 1}},
                    RateCase{800000, 0x0016, {8000000, 1, 7, 2, 1}}, RateCase{1000000, 0x0014, {8000000, 1, 5, 2, 1}}),
    [](const testing::TestParamInfo<RateCase>& info) { return std::to_string(info.param.bitsPerSecond); });

TEST(PCANBitrate, EveryStandardRateHasAWordAndItsTimingRealisesIt) {
  for (const auto& rate : CANBitrate::standardRates()) {
    const auto word = PCANUSB::pcanBTR0BTR1(rate);
    // Has to be an ASSERT, because the word is dereferenced next.
    ASSERT_TRUE(word) << rate.bitsPerSecond;
    // The table's rates are the nominal ones; the controller's integer division lands within 0.1%.
    const auto realised = PCANUSB::pcanSegments(*word).bitsPerSecond();
    EXPECT_NEAR(static_cast<double>(realised), static_cast<double>(rate.bitsPerSecond), rate.bitsPerSecond * 0.001)
        << rate.bitsPerSecond;
  }
}

// 500001 shows that the lookup is exact and does not pick the nearest rate. Zero and negative
// rates give nullopt as well.
TEST(PCANBitrate, NoWordOutsideTheTable) {
  for (std::int64_t bps : {std::int64_t{400000}, std::int64_t{0}, std::int64_t{-500000}, std::int64_t{500001},
                           std::int64_t{2000000}}) {
    EXPECT_EQ(PCANUSB::pcanBTR0BTR1(CANBitrate(bps)), std::nullopt) << bps;
  }
  EXPECT_EQ(PCANUSB::pcanBTR0BTR1(CANBitrate::fd500k2M), std::nullopt);
  EXPECT_EQ(PCANUSB::pcanBTR0BTR1(CANBitrate(500000, 500000)), std::nullopt);  // a data phase, even at 500k
}

// --- acceptance filter -------------------------------------------------------------------------

Bytes registerWrite(std::uint8_t reg, std::uint8_t value) { return command({0x09, 0x02, reg, value}); }

// Code goes to registers 16 to 19, then mask to 20 to 23. The order counts, because the lists are
// compared element by element.
std::vector<Bytes> registers(std::array<std::uint8_t, 4> code, std::array<std::uint8_t, 4> mask) {
  std::vector<Bytes> out;
  for (std::uint8_t i = 0; i < 4; ++i) out.push_back(registerWrite(static_cast<std::uint8_t>(16 + i), code[i]));
  for (std::uint8_t i = 0; i < 4; ++i) out.push_back(registerWrite(static_cast<std::uint8_t>(20 + i), mask[i]));
  return out;
}

TEST(PCANAcceptance, PackedRegisterBytes) {
  using A = std::array<std::uint8_t, 4>;
  // A standard id is packed against the top of the 32 bits: 0x123 << 5 = 0x2460, which gives 0x24,
  // 0x60.
  EXPECT_EQ(PCANCommand::packAcceptance(0x123, false), (A{0x24, 0x60, 0x00, 0x00}));
  EXPECT_EQ(PCANCommand::packAcceptance(0x7FF, false), (A{0xFF, 0xE0, 0x00, 0x00}));
  // An extended id moves up by three bits: 0x01ABCDEF << 3 = 0x0D5E6F78.
  EXPECT_EQ(PCANCommand::packAcceptance(0x01ABCDEF, true), (A{0x0D, 0x5E, 0x6F, 0x78}));
  EXPECT_EQ(PCANCommand::packAcceptance(0x1FFFFFFF, true), (A{0xFF, 0xFF, 0xFF, 0xF8}));
  EXPECT_EQ(PCANCommand::packAcceptance(0xFFFFFFFF, true), (A{0xFF, 0xFF, 0xFF, 0xF8}));  // cut to 8 bits each
}

// A set bit in the mask registers means that the position is ignored, the opposite of the filter's
// mask. 0x7FF packs to FF E0 00 00 and is written as 00 1F FF FF; a zero mask becomes all FF and
// accepts everything.
TEST(PCANAcceptance, EightRegisterWritesCodeThenComplementedMask) {
  EXPECT_EQ(PCANCommand::setAcceptanceFilter(0x123, 0x7FF, false),
            registers({0x24, 0x60, 0x00, 0x00}, {0x00, 0x1F, 0xFF, 0xFF}));
  EXPECT_EQ(PCANCommand::setAcceptanceFilter(0, 0, false), registers({0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(PCANCommand::setAcceptanceFilter(0x01ABCDEF, 0x1FFFFFFF, true),
            registers({0x0D, 0x5E, 0x6F, 0x78}, {0x00, 0x00, 0x00, 0x07}));
}

// --- replies -------------------------------------------------------------------------------------

TEST(PCANReplies, SerialNumberAndDeviceID) {
  // The number sits in bytes 2 to 5, low byte first, so a reply of five bytes is one short.
  EXPECT_EQ(PCANCommand::parseSerialNumber(Bytes{0x06, 0x01, 0x78, 0x56, 0x34, 0x12}), 0x12345678u);
  EXPECT_EQ(PCANCommand::parseSerialNumber(Bytes{0x06, 0x01, 0x78, 0x56, 0x34}), std::nullopt);
  EXPECT_EQ(PCANCommand::parseSerialNumber(Bytes{}), std::nullopt);
  EXPECT_EQ(PCANCommand::parseDeviceID(Bytes{0x04, 0x01, 0x2A}), 0x2A);
  EXPECT_EQ(PCANCommand::parseDeviceID(Bytes{0x04, 0x01}), std::nullopt);
}

}  // namespace
