/*
 * Checks the byte payloads exchanged with a GSUSB adapter, the USB identities it is recognised by,
 * and the arithmetic that turns a bit rate and a device clock into segment lengths and a
 * prescaler. No transport is opened: the tests call static or free functions and compare values.
 * The limits parsed from a device reply have the same type as those fed to the timing search, so
 * the two halves cover consecutive steps. The search is table-driven, with tie-breaking tested
 * separately.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "CANCore/CANBitrate.h"
#include "CANable/Protocol/GSUSBProtocol.h"
#include "FakeCANableTransport.h"

namespace {

using CANable::GSBitTiming;
using CANable::GSBitTimingLimits;
using CANable::GSDeviceCaps;
using CANable::GSUSBControl;
using CANable::GSUSBProtocol;
using CANableTesting::Bytes;

using CANableTesting::le32s;

TEST(GSUSBControl, ControlPayloadsAreLittleEndian) {
  EXPECT_EQ(GSUSBControl::hostFormatPayload(), (Bytes{0xEF, 0xBE, 0x00, 0x00}));
  // Both arguments widen to 32-bit words with the low byte first, so 0x00001011 goes out as 11 10
  // 00 00.
  EXPECT_EQ(GSUSBControl::modePayload(1, 0x00001011), (Bytes{1, 0, 0, 0, 0x11, 0x10, 0, 0}));
  EXPECT_EQ((GSBitTiming{0, 13, 2, 1, 6}.encode()),
            (Bytes{0, 0, 0, 0, 13, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0}));
}

TEST(GSUSBControl, ParsesBTConstOfAtLeastFortyBytes) {
  // Ten 32-bit words make the 40-byte minimum. The first two become the leading fields of the
  // capabilities and the other eight fill the limits in the same order.
  const Bytes reply = le32s({0x00001013, 48000000, 1, 16, 1, 8, 4, 1, 1024, 1});
  const auto caps = GSUSBControl::parseBTConst(reply);
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, (GSDeviceCaps{0x00001013, 48000000, GSBitTimingLimits{1, 16, 1, 8, 4, 1, 1024, 1}}));

  // Bytes after the fortieth must not change the result, so a longer reply parses to the same
  // capabilities.
  Bytes longer = reply;
  longer.insert(longer.end(), {0xAA, 0xBB, 0xCC, 0xDD});
  EXPECT_EQ(GSUSBControl::parseBTConst(longer), caps);

  // 39 bytes cut the last word short. The whole reply is refused rather than returned with a
  // partly filled limit.
  const Bytes shorter(reply.begin(), reply.end() - 1);
  EXPECT_EQ(GSUSBControl::parseBTConst(shorter), std::nullopt);
  EXPECT_EQ(GSUSBControl::parseBTConst(Bytes{}), std::nullopt);
}

TEST(GSUSBProtocol, DeviceIdentities) {
  EXPECT_TRUE(GSUSBProtocol::matches(0x1D50, 0x606F));
  EXPECT_TRUE(GSUSBProtocol::matches(0x1209, 0x2323));
  EXPECT_TRUE(GSUSBProtocol::matches(0x1CD2, 0x606F));
  // Both halves occur in accepted pairs, but not together: vendor and product must match as a
  // pair.
  EXPECT_FALSE(GSUSBProtocol::matches(0x1D50, 0x2323));
  EXPECT_EQ(GSUSBProtocol::deviceIDs[0], (GSUSBProtocol::DeviceID{0x1D50, 0x606F}));
}

// One row of the search table. An empty expected value means that no timing may be returned, which
// covers unusable input as well as rates that do not divide the clock.
struct BitTimingCase {
  const char* name;
  CANCore::CANBitrate rate;
  std::uint32_t clock;
  GSBitTimingLimits limits;
  std::optional<GSBitTiming> expected;
};

// The order is tseg1 minimum and maximum, tseg2 minimum and maximum, the sjw maximum, then
// prescaler minimum, maximum and increment. With these limits a bit has at most 1 + 16 + 8 = 25
// quanta.
constexpr GSBitTimingLimits candleLight{1, 16, 1, 8, 4, 1, 1024, 1};
constexpr GSBitTimingLimits stm32g4{1, 256, 1, 128, 128, 1, 1024, 1};

class GSBitTimingSearch : public testing::TestWithParam<BitTimingCase> {};

// The target sample point is 0.875 in each row. A result {0, 13, 2, 1, 6} means 1 + 13 + 2 = 16
// quanta at prescaler 6, sampled after 14 of them: 14 / 16 = 0.875.
TEST_P(GSBitTimingSearch, FindsTheDocumentedTiming) {
  const auto& c = GetParam();
  EXPECT_EQ(CANable::gsBitTiming(c.rate, c.clock, c.limits, 0.875), c.expected) << c.name;
}

// Some rows have no exact answer and take the nearest one. 170 MHz at prescaler 2 gives 170
// quanta, sampled at 149 / 170 = 0.8765. For 0xFFFFFFFF Hz at 1 bit/s, 17 quanta sample at 15 / 17
// = 0.882, closer than 13 / 15 = 0.867 with 15 quanta. In the raised tseg2 row the 16 quanta stay
// fixed, so 13/2 becomes 11/4 and the sample point moves to 0.75.
INSTANTIATE_TEST_SUITE_P(
    Table, GSBitTimingSearch,
    testing::Values(
        // 48 MHz at 500 kbit/s: prescalers 1-3 fit no pair, 4 gives error 0.1667, 6 gives error 0.
        BitTimingCase{"48MHz_500k", CANCore::CANBitrate::kbps500, 48000000, candleLight, GSBitTiming{0, 13, 2, 1, 6}},
        BitTimingCase{"48MHz_1M", CANCore::CANBitrate::kbps1000, 48000000, candleLight, GSBitTiming{0, 13, 2, 1, 3}},
        BitTimingCase{"48MHz_250k", CANCore::CANBitrate::kbps250, 48000000, candleLight, GSBitTiming{0, 13, 2, 1, 12}},
        BitTimingCase{"48MHz_125k", CANCore::CANBitrate::kbps125, 48000000, candleLight, GSBitTiming{0, 13, 2, 1, 24}},
        BitTimingCase{"48MHz_33333_not_divisible", CANCore::CANBitrate::kbps33, 48000000, candleLight, std::nullopt},
        BitTimingCase{"170MHz_500k", CANCore::CANBitrate::kbps500, 170000000, stm32g4, GSBitTiming{0, 148, 21, 1, 2}},
        BitTimingCase{"fd_rate", CANCore::CANBitrate::fd500k2M, 48000000, candleLight, std::nullopt},
        BitTimingCase{"zero_rate", CANCore::CANBitrate{0}, 48000000, candleLight, std::nullopt},
        BitTimingCase{"negative_rate", CANCore::CANBitrate{-500000}, 48000000, candleLight, std::nullopt},
        BitTimingCase{"zero_clock", CANCore::CANBitrate::kbps500, 0, candleLight, std::nullopt},
        BitTimingCase{"no_prescaler_range", CANCore::CANBitrate::kbps500, 48000000, GSBitTimingLimits{1, 16, 1, 8, 4, 0, 0, 1},
                      std::nullopt},
        // brpInc 0 steps by 1; brpMin 0 starts at 1.
        BitTimingCase{"increment_zero", CANCore::CANBitrate::kbps500, 48000000, GSBitTimingLimits{1, 16, 1, 8, 4, 0, 1024, 0},
                      GSBitTiming{0, 13, 2, 1, 6}},
        // Only even prescalers from 2: 2 (48 quanta, no pair), 4 (24), 6 (16).
        BitTimingCase{"increment_two", CANCore::CANBitrate::kbps500, 48000000, GSBitTimingLimits{1, 16, 1, 8, 4, 2, 1024, 2},
                      GSBitTiming{0, 13, 2, 1, 6}},
        // Prescaler 5 only: 48e6 / (5 * 500000) is not whole.
        BitTimingCase{"single_prescaler_not_whole", CANCore::CANBitrate::kbps500, 48000000,
                      GSBitTimingLimits{1, 16, 1, 8, 4, 5, 5, 1}, std::nullopt},
        // An inverted segment range (device nonsense) admits nothing.
        BitTimingCase{"inverted_tseg1_range", CANCore::CANBitrate::kbps500, 48000000, GSBitTimingLimits{16, 1, 1, 8, 4, 1, 1024, 1},
                      std::nullopt},
        // tseg2 below its minimum is raised and tseg1 shortened to match.
        BitTimingCase{"tseg2_raised", CANCore::CANBitrate::kbps500, 48000000, GSBitTimingLimits{1, 16, 4, 8, 4, 6, 6, 1},
                      GSBitTiming{0, 11, 4, 1, 6}},
        // A device reporting the whole 32-bit prescaler range still gets an answer at once.
        BitTimingCase{"huge_prescaler_range", CANCore::CANBitrate::kbps500, 48000000,
                      GSBitTimingLimits{1, 16, 1, 8, 4, 1, 0xFFFFFFFF, 1}, GSBitTiming{0, 13, 2, 1, 6}},
        // 1 bit/s on a 0xFFFFFFFF Hz clock with every prescaler allowed: still answered at once.
        BitTimingCase{"tiny_rate_whole_range", CANCore::CANBitrate{1}, 0xFFFFFFFF,
                      GSBitTimingLimits{1, 16, 1, 8, 4, 1, 0xFFFFFFFF, 1}, GSBitTiming{0, 14, 2, 1, 252645135}},
        BitTimingCase{"huge_rate", CANCore::CANBitrate{INT64_MAX}, 0xFFFFFFFF,
                      GSBitTimingLimits{1, 16, 1, 8, 4, 1, 0xFFFFFFFF, 1}, std::nullopt}),
    [](const testing::TestParamInfo<BitTimingCase>& info) { return std::string(info.param.name); });

TEST(GSBitTimingSearchTies, TheSmallestPrescalerWins) {
  // At 48 MHz and 500 kbit/s prescalers 6 (16 quanta: 13/2) and 12 (8 quanta: 6/1) both hit 0.875.
  const auto fromTwelve = CANable::gsBitTiming(CANCore::CANBitrate::kbps500, 48000000,
                                               GSBitTimingLimits{1, 16, 1, 8, 4, 12, 1024, 1}, 0.875);
  // Starting the range at 12 rules out prescaler 6 and proves that 12 is a valid answer by itself:
  // 1 + 6 + 1 = 8 quanta, sampled at 7 / 8.
  EXPECT_EQ(fromTwelve, (GSBitTiming{0, 6, 1, 1, 12}));
  // With both candidates in range the errors are equal, so a later prescaler must be strictly
  // better to replace an earlier one.
  const auto fromOne = CANable::gsBitTiming(CANCore::CANBitrate::kbps500, 48000000, candleLight, 0.875);
  EXPECT_EQ(fromOne, (GSBitTiming{0, 13, 2, 1, 6}));
}

}  // namespace
