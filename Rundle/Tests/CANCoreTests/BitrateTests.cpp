/*
 * Pins down how bit rates are listed, looked up, compared and printed, and how a controller's raw
 * timing numbers turn into quanta, bit rate, sample point and quantum length. The timing rows run
 * from ordinary settings to zero, negative and overflowing ones, where a quantity that cannot be
 * computed must come out as 0.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "CANCore/CANBitTiming.h"
#include "CANCore/CANBitrate.h"

using namespace CANCore;

TEST(CANBitrate, StandardRates) {
  const std::vector<std::int64_t> expected{1000000, 800000, 500000, 250000, 125000, 100000, 95238,
                                           83333,   50000,  47619,  33333,  20000,  10000,  5000};
  // Must stop the test on a mismatch, since the loop below indexes the rates by the expected
  // count.
  ASSERT_EQ(CANBitrate::standardRates().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(CANBitrate::standardRates()[i], CANBitrate{expected[i]});
    EXPECT_FALSE(CANBitrate::standardRates()[i].isFD());
  }
  EXPECT_EQ(CANBitrate::standard(95238), CANBitrate::kbps95);
  EXPECT_EQ(CANBitrate::standard(1), std::nullopt);
  // 2000000 occurs as the data rate of fd500k2M, yet it is not a standard rate.
  EXPECT_EQ(CANBitrate::standard(2000000), std::nullopt);
}

TEST(CANBitrate, EqualityAndDescription) {
  // The sample point takes part in equality, so the same speed with an explicit 0.875 is a
  // different value.
  EXPECT_NE(CANBitrate(500000, std::nullopt, 0.875), CANBitrate::kbps500);
  EXPECT_TRUE(CANBitrate::fd500k2M.isFD());
  EXPECT_EQ(CANBitrate::kbps500.description(), "500000 bit/s");
  EXPECT_EQ(CANBitrate::fd500k2M.description(), "500000/2000000 bit/s (FD)");
  // Sample points are not printed, and a data sample point without a data rate does not make the
  // rate FD.
  EXPECT_EQ(CANBitrate(250000, std::nullopt, 0.8, 0.7).description(), "250000 bit/s");
}

TEST(CANBitTimingSegments, DerivedQuantities) {
  struct Case {
    CANBitTimingSegments segments;
    std::int64_t quanta;
    std::int64_t bitsPerSecond;
    double samplePoint;
    double tq;
  };
  constexpr std::int64_t big = std::int64_t{1} << 32;
  constexpr std::int64_t max = INT64_MAX;
  // Members are clock, prescaler, tseg1, tseg2, sjw. First row: 1 + 13 + 2 = 16 quanta, 40000000 /
  // (5 * 16) = 500000 bit/s, sample point 14 / 16 = 0.875, quantum 5 / 40 MHz = 125 ns.
  const Case cases[] = {
      {{40000000, 5, 13, 2, 1}, 16, 500000, 0.875, 125},
      {{0, 5, 13, 2, 1}, 16, 0, 0.875, 0},
      {{-1, 5, 13, 2, 1}, 16, 0, 0.875, 0},
      {{80000000, 1, 0, 0, 1}, 1, 80000000, 1.0, 12.5},
      {{80000000, 0, 13, 2, 1}, 16, 0, 0.875, 0},  // a zero prescaler divides by nothing
      {{80000000, 1, -1, 0, 1}, 0, 0, 0, 12.5},    // no quanta per bit
      // Values a broken device may report: the products overflow 64 bits and give 0.
      {{big, big, big, big, 1}, 1 + 2 * big, 0, (1.0 + big) / (1.0 + 2 * big), 1e9},
      {{80000000, 2, max, 1, 1}, 0, 0, 0, 25},
      {{80000000, max, 1, 1, 1}, 3, 0, 2.0 / 3, 1e9 * static_cast<double>(max) / 80000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments.description());
    EXPECT_EQ(c.segments.quantaPerBit(), c.quanta);
    EXPECT_EQ(c.segments.bitsPerSecond(), c.bitsPerSecond);
    EXPECT_DOUBLE_EQ(c.segments.samplePoint(), c.samplePoint);
    EXPECT_DOUBLE_EQ(c.segments.timeQuantumNanos(), c.tq);
  }
}

TEST(CANBitTiming, Descriptions) {
  const CANBitTimingSegments nominal{40000000, 5, 13, 2, 1};
  EXPECT_EQ(nominal.description(),
            "bitrate 500000 sample-point 0.875 tq 125 tseg1 13 tseg2 2 sjw 1 brp 5 clock 40000000");
  EXPECT_EQ(CANBitTimingSegments({0, 5, 13, 2, 1}).description(),
            "bitrate 0 sample-point 0.875 tq 0 tseg1 13 tseg2 2 sjw 1 brp 5 clock 0");
  EXPECT_EQ(CANBitTiming(nominal).description(), nominal.description());
  const CANBitTimingSegments data{40000000, 1, 15, 4, 4};
  // The data part has 1 + 15 + 4 = 20 quanta, so 40000000 / 20 = 2000000 bit/s and 16 / 20 prints
  // as 0.800.
  EXPECT_EQ(CANBitTiming(nominal, data).description(),
            nominal.description() +
                " | data bitrate 2000000 sample-point 0.800 tq 25 tseg1 15 tseg2 4 sjw 4 brp 1 clock 40000000");
}
