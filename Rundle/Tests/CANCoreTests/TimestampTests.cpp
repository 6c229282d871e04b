#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "CANCore/CANTimestampNormalizer.h"
#include "CANCore/CANWrappingClock.h"

using namespace CANCore;

namespace {

constexpr std::uint64_t us = 1000;          // nanoseconds
constexpr std::uint64_t sec = 1'000'000'000;  // nanoseconds

}  // namespace

TEST(CANTimestampNormalizer, ResyncInterval) {
  struct Case {
    double seconds;
    std::uint64_t micros;
  };
  const Case cases[] = {
      {10, 10'000'000},
      {0.5, 500'000},
      {0, UINT64_MAX},
      {-1, UINT64_MAX},
      {std::numeric_limits<double>::infinity(), UINT64_MAX},
      {std::numeric_limits<double>::quiet_NaN(), UINT64_MAX},
      {1e300, UINT64_MAX},  // does not fit 64-bit microseconds: never
  };
  for (const Case& c : cases)
    EXPECT_EQ(CANTimestampNormalizer(CANTimestampMode::anchored, c.seconds).resyncMicros(), c.micros) << c.seconds;
  EXPECT_EQ(CANTimestampNormalizer::defaultResyncInterval, 10.0);
}

TEST(CANTimestampNormalizer, AnchoredFollowsTheDeviceClock) {
  CANTimestampNormalizer n(CANTimestampMode::anchored, 10);
  EXPECT_EQ(n.normalize(1000, "a", 5 * sec), 0u);
  EXPECT_EQ(n.normalize(1500, "a", 5 * sec + 500 * us), 500u);
  // The device runs ahead of the host: its own clock counts between re-anchorings.
  EXPECT_EQ(n.normalize(3000, "a", 5 * sec + 600 * us), 2000u);
  // A second source gets its own anchor on the same origin.
  EXPECT_EQ(n.normalize(999999, "b", 5 * sec + 700 * us), 700u);
  EXPECT_EQ(n.diagnostics("a"), (CANTimestampDiagnostics{0, 0}));
  EXPECT_EQ(n.diagnostics("c"), std::nullopt);
}

TEST(CANTimestampNormalizer, DeviceClockGoingBackHoldsTheOutput) {
  CANTimestampNormalizer n(CANTimestampMode::anchored, 10);
  EXPECT_EQ(n.normalize(1000, "a", 0), 0u);
  EXPECT_EQ(n.normalize(1500, "a", 500 * us), 500u);
  EXPECT_EQ(n.normalize(900, "a", 600 * us), 500u);
  EXPECT_EQ(n.diagnostics("a"), (CANTimestampDiagnostics{1, 100}));
  EXPECT_EQ(n.normalize(500, "a", 700 * us), 500u);
  EXPECT_EQ(n.diagnostics("a"), (CANTimestampDiagnostics{2, 500}));
  EXPECT_EQ(n.normalize(1600, "a", 800 * us), 600u);
  // A smaller step after the larger one: counted, but the largest stays the largest.
  EXPECT_EQ(n.normalize(900, "a", 900 * us), 600u);
  EXPECT_EQ(n.diagnostics("a"), (CANTimestampDiagnostics{3, 500}));
}

TEST(CANTimestampNormalizer, ReanchorsToHostTimeAfterTheInterval) {
  // Device clock slower than the host: pulled to host time every 10 s.
  CANTimestampNormalizer n(CANTimestampMode::anchored, 10);
  EXPECT_EQ(n.normalize(0, "a", 0), 0u);
  EXPECT_EQ(n.normalize(9'000'000, "a", 10 * sec), 10'000'000u);
  // Device clock faster: the later previous output is returned again after re-anchoring.
  CANTimestampNormalizer fast(CANTimestampMode::anchored, 10);
  EXPECT_EQ(fast.normalize(0, "a", 0), 0u);
  EXPECT_EQ(fast.normalize(10'500'000, "a", 9 * sec), 10'500'000u);
  EXPECT_EQ(fast.normalize(10'600'000, "a", 10 * sec), 10'500'000u);  // re-anchored at 10 s, held
  EXPECT_EQ(fast.normalize(10'700'000, "a", 10 * sec + 100'000 * us), 10'500'000u);
  EXPECT_EQ(fast.normalize(11'200'000, "a", 10 * sec + 200'000 * us), 10'600'000u);
}

TEST(CANTimestampNormalizer, ZeroIntervalNeverReanchors) {
  CANTimestampNormalizer n(CANTimestampMode::anchored, 0);
  EXPECT_EQ(n.normalize(0, "a", 0), 0u);
  EXPECT_EQ(n.normalize(1'000'000, "a", 1000 * sec), 1'000'000u);
}

TEST(CANTimestampNormalizer, HostAndDeviceModes) {
  CANTimestampNormalizer host(CANTimestampMode::host);
  EXPECT_EQ(host.normalize(123456, "a", 7 * sec), 0u);
  EXPECT_EQ(host.normalize(std::nullopt, "a", 7 * sec + 250 * us), 250u);
  EXPECT_EQ(host.diagnostics("a"), std::nullopt);

  CANTimestampNormalizer device(CANTimestampMode::device);
  EXPECT_EQ(device.normalize(std::nullopt, "a", 7 * sec), std::nullopt);
  EXPECT_EQ(device.normalize(42, "a", 7 * sec), 42u);

  // Anchored without a device timestamp: host time.
  CANTimestampNormalizer anchored(CANTimestampMode::anchored);
  EXPECT_EQ(anchored.normalize(std::nullopt, "a", 3 * sec), 0u);
  EXPECT_EQ(anchored.normalize(std::nullopt, "a", 3 * sec + 20 * us), 20u);
}

TEST(CANTimestampNormalizer, HostTimesBeforeTheOriginNeverWrap) {
  CANTimestampNormalizer n(CANTimestampMode::anchored, 10);
  EXPECT_EQ(n.normalize(5000, "a", 10 * sec), 0u);
  EXPECT_EQ(n.normalize(std::nullopt, "b", 10 * sec - 300 * us), 0u);
  EXPECT_EQ(n.normalize(5100, "a", 10 * sec - 300 * us), 100u);
  EXPECT_EQ(n.normalize(5200, "a", 10 * sec + 200 * us), 200u);
  // An absurd device jump saturates instead of wrapping to a small value.
  EXPECT_EQ(n.normalize(10, "c", 10 * sec + 1000 * us), 1000u);
  EXPECT_EQ(n.normalize(UINT64_MAX, "c", 10 * sec + 1100 * us), UINT64_MAX);
}

TEST(CANTimestampNormalizer, StampsEvents) {
  CANTimestampNormalizer n(CANTimestampMode::anchored);
  CANFrame frame(0x1);
  frame.timestamp = 100;
  const CANEvent stamped = n.stamped(frame, "a", 1 * sec);
  EXPECT_EQ(std::get<CANFrame>(stamped).sharedTimestamp, 0u);
  EXPECT_EQ(std::get<CANFrame>(stamped).timestamp, 100u);

  CANStatusEvent status(CANStatusEvent::Kind::errorCounters);
  const CANEvent stampedStatus = n.stamped(status, "b", 1 * sec + 40 * us);
  EXPECT_EQ(std::get<CANStatusEvent>(stampedStatus).sharedTimestamp, 40u);

  CANTimestampNormalizer device(CANTimestampMode::device);
  EXPECT_EQ(device.stamped(frame, "a", 1 * sec), CANEvent(frame));

  std::uint64_t now = 9 * sec;
  CANTimestampNormalizer clocked(CANTimestampMode::host, 10, [&] { return now; });
  EXPECT_EQ(clocked.normalize(std::nullopt, "a"), 0u);
  now += 5 * us;
  EXPECT_EQ(std::get<CANFrame>(clocked.stamped(frame, "a")).sharedTimestamp, 5u);
}

TEST(CANTimestampNormalizer, SharedBetweenThreadsNeverGoesBackPerSource) {
  CANTimestampNormalizer n(CANTimestampMode::anchored, 0.001);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&n, t] {
      const std::string source = "bus" + std::to_string(t);
      std::uint64_t last = 0;
      for (std::uint64_t i = 0; i < 2000; ++i) {
        const auto out = n.normalize(i * 37 % 5000, source);
        ASSERT_TRUE(out);
        EXPECT_GE(*out, last);
        last = *out;
      }
    });
  }
}

TEST(CANWrappingClock, Extends) {
  struct Case {
    int bits;
    std::vector<std::uint64_t> raw;
    std::vector<std::uint64_t> ticks;
  };
  const Case cases[] = {
      {16, {65530, 4}, {65530, 65540}},
      {16, {100, 90}, {100, 90}},
      {16, {5, 0}, {5, 0}},                       // 0, not a wrapped large value
      {16, {5, 65535, 4}, {5, 0, 4}},             // the running count goes below 0 and comes back
      {16, {0x12345, 0x12346}, {0x2345, 0x2346}}, // raw readings are masked
      {32, {0xFFFFFFF0, 0x10}, {0xFFFFFFF0, 0x100000010}},
      {1, {1, 0, 1}, {1, 0, 0}},  // with one bit every change counts as going back
      {63, {0, (1ull << 62) - 1, 1ull << 62, 0}, {0, (1ull << 62) - 1, 1ull << 62, 0}},
      {63, {1ull << 62, 0}, {1ull << 62, 0}},  // a step of half the width is backwards
      {63, {(1ull << 63) - 1, 5}, {(1ull << 63) - 1, (1ull << 63) - 1}},  // saturates at the top
      {63, {0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF}, {0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF}},
  };
  for (const Case& c : cases) {
    CANWrappingClock clock(c.bits);
    for (std::size_t i = 0; i < c.raw.size(); ++i)
      EXPECT_EQ(clock.extend(c.raw[i]), c.ticks[i]) << c.bits << " bits, reading " << i;
  }
}

TEST(CANWrappingClock, SixtyThreeBitsHaveNoOverflow) {
  CANWrappingClock clock(63);
  EXPECT_EQ(clock.width(), 1ull << 63);
  EXPECT_EQ(clock.mask(), (1ull << 63) - 1);
  // Forward steps just under half the width, many times: the count saturates at the top.
  std::uint64_t raw = 0;
  clock.extend(raw);
  for (int i = 0; i < 8; ++i) {
    raw = (raw + (1ull << 62) - 1) & clock.mask();
    clock.extend(raw);
  }
  EXPECT_EQ(clock.ticks(), std::numeric_limits<std::int64_t>::max());
}

TEST(CANWrappingClock, RefusesWidthsOutsideOneTo63Bits) {
  for (int bits : {0, -1, 64, 100}) EXPECT_THROW(CANWrappingClock{bits}, std::invalid_argument) << bits;
}
