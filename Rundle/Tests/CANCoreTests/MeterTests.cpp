/*
 * Checks the meter that turns recorded frames and status events into a channel's statistics. Most
 * tests pass times in nanoseconds themselves, so that the edge of the sliding window can be hit
 * exactly; one injects a clock, and the last uses the default clock with several threads. Frames
 * feed lasting totals, rates and an estimated load over the window, while status events feed the
 * bus state, error counts and a hardware load that replaces the estimate for a time. The first
 * counters and state after a start are kept apart as inherited health, and whether traffic came
 * before them decides how they are treated.
 */
#include <gtest/gtest.h>

#include <thread>

#include "CANCore/CANChannelStats.h"

using namespace CANCore;

namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t second = 1'000'000'000;

// In the standard format with eight bytes it takes 111 bits without stuffing and 135 at worst; the
// expected loads below are multiples of these.
CANFrame eightBytes() { return CANFrame(0x123, false, false, false, false, false, {1, 2, 3, 4, 5, 6, 7, 8}); }

// An empty counter means the event says nothing about it, which differs from reporting 0.
CANStatusEvent counters(std::optional<std::int64_t> rx, std::optional<std::int64_t> tx,
                        std::optional<CANBusState> state = std::nullopt) {
  return CANStatusEvent(CANStatusEvent::Kind::errorCounters, state, rx, tx);
}

CANStatusEvent state(CANBusState s) { return CANStatusEvent(CANStatusEvent::Kind::error, s); }

}  // namespace

TEST(CANStatsMeter, WindowIsAtLeastOneMillisecondAndNeverOverflows) {
  struct Case {
    double window;
    std::uint64_t nanos;
  };
  // The window is given in seconds and kept in nanoseconds. 0.0001 s would be 100,000 ns and is
  // raised to one millisecond, as are zero and negative values.
  const Case cases[] = {
      {0, ms},
      {-5, ms},
      {0.0001, ms},
      {1.0, second},
      {1e12, UINT64_MAX},  // 1e21 ns does not fit: the longest window
      {std::numeric_limits<double>::infinity(), UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(CANStatsMeter(c.window).windowNanos(), c.nanos) << c.window;
}

TEST(CANStatsMeter, RatesAndEstimatedLoadOverTheWindow) {
  CANStatsMeter meter(1.0, CANFrame::StuffingModel::worstCase);
  // With a positive bit rate a quiet bus has an estimated load of 0. With a rate of zero or below
  // there is nothing to divide by, so no load is given at all.
  CANChannelStats empty = meter.snapshot(500000, 10 * second);
  EXPECT_EQ(empty.rxFramesPerSecond, 0);
  EXPECT_EQ(empty.busLoad, (CANBusLoad{0, 0, CANBusLoadSource::estimated}));
  EXPECT_EQ(meter.snapshot(0, 10 * second).busLoad, std::nullopt);
  EXPECT_EQ(meter.snapshot(-1, 10 * second).busLoad, std::nullopt);

  // Receives at 10.000 to 10.009 s and sends at 10.000 to 10.004 s, so at 10.5 s the whole traffic
  // lies inside the window.
  for (int i = 0; i < 10; ++i) meter.recordRx(eightBytes(), 10 * second + i * ms);
  for (int i = 0; i < 5; ++i) meter.recordTx(eightBytes(), 10 * second + i * ms);
  CANChannelStats stats = meter.snapshot(500000, 10 * second + 500 * ms);
  EXPECT_EQ(stats.rxFrames, 10u);
  EXPECT_EQ(stats.txFrames, 5u);
  EXPECT_DOUBLE_EQ(stats.rxFramesPerSecond, 10);
  EXPECT_DOUBLE_EQ(stats.txFramesPerSecond, 5);
  ASSERT_TRUE(stats.busLoad);
  // 15 frames of 135 bits are 2025 bits in the one-second window, and 2025 / 500000 is 0.00405, or
  // 0.405 percent.
  EXPECT_DOUBLE_EQ(stats.busLoad->bitsPerSecond, 15 * 135);
  EXPECT_DOUBLE_EQ(stats.busLoad->fraction, 15 * 135 / 500000.0);
  EXPECT_DOUBLE_EQ(stats.busLoad->percent(), 15 * 135 / 5000.0);

  // An entry exactly at the cut-off stays; one before it leaves. Totals stay.
  stats = meter.snapshot(500000, 11 * second + 4 * ms);
  EXPECT_DOUBLE_EQ(stats.rxFramesPerSecond, 6);  // entries at 4..9 ms
  EXPECT_DOUBLE_EQ(stats.txFramesPerSecond, 1);  // entry at 4 ms
  stats = meter.snapshot(500000, 12 * second);
  EXPECT_EQ(stats.rxFramesPerSecond, 0);
  EXPECT_EQ(stats.rxFrames, 10u);
}

TEST(CANStatsMeter, LateTimesFromOtherThreadsStayCounted) {
  CANStatsMeter meter(1.0);
  meter.recordRx(eightBytes(), 5 * second);
  // The times are 5.0, 4.9 and 5.1 s in order of arrival, so the entries are not sorted by
  // arrival.
  meter.recordRx(eightBytes(), 5 * second - 100 * ms);  // taken before the lock by another thread
  meter.recordRx(eightBytes(), 5 * second + 100 * ms);
  EXPECT_DOUBLE_EQ(meter.snapshot(0, 5 * second + 850 * ms).rxFramesPerSecond, 3);
  // The cut-off is now 4.95 s: 4.9 must go although 5.0 came in before it and stays. Stopping at
  // the first entry that is still recent would leave 3.
  EXPECT_DOUBLE_EQ(meter.snapshot(0, 5 * second + 950 * ms).rxFramesPerSecond, 2);
  EXPECT_DOUBLE_EQ(meter.snapshot(0, 6 * second + 50 * ms).rxFramesPerSecond, 1);
}

TEST(CANStatsMeter, HardwareLoadHoldsForOneWindow) {
  CANStatsMeter meter(1.0);
  // The hardware reports a load of 0.4 at 2 s. It holds up to and including an age of one window,
  // at 3 s. One nanosecond later the estimate takes over, or nothing if there is no bit rate to
  // estimate with.
  meter.recordStatus(CANStatusEvent(CANStatusEvent::Kind::housekeeping, {}, {}, {}, false, {}, {}, 0.4), 2 * second);
  EXPECT_EQ(meter.snapshot(500000, 3 * second).busLoad, (CANBusLoad{0.4, 0, CANBusLoadSource::hardware}));
  EXPECT_EQ(meter.snapshot(500000, 3 * second + 1).busLoad, (CANBusLoad{0, 0, CANBusLoadSource::estimated}));
  EXPECT_EQ(meter.snapshot(0, 3 * second + 1).busLoad, std::nullopt);

  // A negative load is taken as 0, and the report still counts as coming from the hardware, so it
  // is given even with a bit rate of 0.
  meter.recordStatus(CANStatusEvent(CANStatusEvent::Kind::housekeeping, {}, {}, {}, false, {}, {}, -0.5), 4 * second);
  EXPECT_EQ(meter.snapshot(0, 4 * second).busLoad, (CANBusLoad{0, 0, CANBusLoadSource::hardware}));
  // NaN must become 0 as well. It is unequal to itself and passes through simple comparisons, so
  // it would otherwise reach the statistics.
  meter.recordStatus(CANStatusEvent(CANStatusEvent::Kind::housekeeping, {}, {}, {}, false, {}, {},
                                    std::numeric_limits<double>::quiet_NaN()),
                     5 * second);
  EXPECT_EQ(meter.snapshot(0, 5 * second).busLoad, (CANBusLoad{0, 0, CANBusLoadSource::hardware}));

  // A report near the end of time does not wrap around into "expired".
  CANStatsMeter late(1.0);
  // Adding the one-second window to this time would wrap to 999,999,989, far below the time asked
  // for.
  late.recordStatus(CANStatusEvent(CANStatusEvent::Kind::housekeeping, {}, {}, {}, false, {}, {}, 0.1),
                    UINT64_MAX - 10);
  EXPECT_EQ(late.snapshot(0, UINT64_MAX).busLoad->source, CANBusLoadSource::hardware);
}

TEST(CANStatsMeter, CountsStateChangesErrorsAndOverruns) {
  CANStatsMeter meter(1.0);
  // Entering a state counts, repeating it doesn't. The first passive counts, the second doesn't,
  // and the one after active does, which makes 2; warning and the first busOff make 1 each.
  for (CANBusState s : {CANBusState::passive, CANBusState::passive, CANBusState::active, CANBusState::passive,
                        CANBusState::warning, CANBusState::busOff, CANBusState::busOff})
    meter.recordStatus(state(s), 0);
  // Carries no bus state, so the last one reported, busOff, must survive this event and those that
  // follow.
  CANStatusEvent event(CANStatusEvent::Kind::error);
  event.receiveOverrun = true;
  meter.recordStatus(event, 0);
  // Losing arbitration is normal on a shared bus and has its own count; the other two kinds add up
  // to the 2 bus errors.
  for (auto kind : {CANStatusEvent::ErrorKind::unspecified, CANStatusEvent::ErrorKind::crc,
                    CANStatusEvent::ErrorKind::arbitrationLost}) {
    CANStatusEvent error(CANStatusEvent::Kind::error);
    error.errorKind = kind;
    meter.recordStatus(error, 0);
  }
  // Two events with one counter each: the second must not clear the 5 received by the first.
  meter.recordStatus(counters(5, std::nullopt), 0);
  meter.recordStatus(counters(std::nullopt, 7), 0);

  const CANChannelStats stats = meter.snapshot(0, 0);
  EXPECT_EQ(stats.errorPassives, 2u);
  EXPECT_EQ(stats.errorWarnings, 1u);
  EXPECT_EQ(stats.busOffs, 1u);
  EXPECT_EQ(stats.busState, CANBusState::busOff);
  EXPECT_EQ(stats.overruns, 1u);
  EXPECT_EQ(stats.busErrors, 2u);
  EXPECT_EQ(stats.arbitrationLosses, 1u);
  EXPECT_EQ(stats.rxErrors, 5);
  EXPECT_EQ(stats.txErrors, 7);
}

TEST(CANStatsMeter, InheritedHealth) {
  // Reported before any traffic: inherited, and filled in while there is still none.
  CANStatsMeter meter(1.0);
  // Creates the inherited record with 96 receive errors. The next event adds the missing state,
  // and the third adds the missing send counter, 3. Its 100 is ignored because a value already
  // recorded is not replaced.
  meter.recordStatus(counters(96, std::nullopt), 0);
  meter.recordStatus(state(CANBusState::warning), 0);
  meter.recordStatus(counters(100, 3), 0);
  EXPECT_EQ(meter.snapshot(0, 0).inherited, (CANInheritedHealth{96, 3, CANBusState::warning, true}));
  meter.recordRx(eightBytes(), 1);
  // After a frame the state change is the channel's own doing, so the record still says warning.
  meter.recordStatus(counters(std::nullopt, std::nullopt, CANBusState::passive), 2);
  EXPECT_EQ(meter.snapshot(0, 2).inherited, (CANInheritedHealth{96, 3, CANBusState::warning, true}));

  // A restart forgets it and records it anew, now after traffic: never filled in later.
  meter.markStart();
  EXPECT_EQ(meter.snapshot(0, 2).inherited, std::nullopt);
  meter.recordTx(eightBytes(), 3);
  // Makes the new record with the send counter 8 alone. Its last field is false because a frame
  // came first, so the 9 receive errors that follow don't enter it.
  meter.recordStatus(counters(std::nullopt, 8), 4);
  meter.recordStatus(counters(9, 9), 5);
  EXPECT_EQ(meter.snapshot(0, 5).inherited, (CANInheritedHealth{std::nullopt, 8, std::nullopt, false}));
  // Totals are kept across marks.
  EXPECT_EQ(meter.snapshot(0, 5).rxFrames, 1u);
}

TEST(CANStatsMeter, InheritedHealthIsNotFilledInOnceTrafficBegan) {
  // Made before any traffic with the receive counter only; what comes after a frame, received or
  // sent, fills in nothing: those are the channel's own errors.
  for (bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "sent" : "received");
    CANStatsMeter meter(1.0);
    meter.recordStatus(counters(96, std::nullopt), 0);
    if (sent)
      meter.recordTx(eightBytes(), 1);
    else
      meter.recordRx(eightBytes(), 1);
    // Offers both a send counter and a state to fill the gaps with, and neither may be taken over.
    meter.recordStatus(counters(100, 3, CANBusState::passive), 2);
    EXPECT_EQ(meter.snapshot(0, 2).inherited, (CANInheritedHealth{96, std::nullopt, std::nullopt, true}));
  }
}

TEST(CANChannelStats, SinceStartAndInheritedCounters) {
  struct Case {
    std::optional<std::int64_t> rx, tx;
    std::optional<CANInheritedHealth> inherited;
    bool areInherited;
    std::optional<std::int64_t> rxSince;
  };
  // Errors since the start are the present counter less the inherited one: 100 - 96 = 4. The
  // counters pass as inherited when the record was made before traffic, the known ones are
  // unchanged, and at least one isn't 0. A counter without a present value gives no difference,
  // even if the inherited one is known.
  const Case cases[] = {
      {96, 0, CANInheritedHealth{96, 0, std::nullopt, true}, true, 0},
      {100, 0, CANInheritedHealth{96, 0, std::nullopt, true}, false, 4},
      {96, 0, CANInheritedHealth{96, 0, std::nullopt, false}, false, 0},
      {0, 0, CANInheritedHealth{0, 0, std::nullopt, true}, false, 0},
      {std::nullopt, std::nullopt, CANInheritedHealth{std::nullopt, std::nullopt, CANBusState::passive, true}, false,
       std::nullopt},
      {std::nullopt, 5, CANInheritedHealth{7, 5, std::nullopt, true}, true, std::nullopt},
      {3, 0, std::nullopt, false, std::nullopt},
      {INT64_MIN, 0, CANInheritedHealth{1, 0, std::nullopt, true}, false, 0},  // overflow gives 0
  };
  for (const Case& c : cases) {
    CANChannelStats stats;
    stats.rxErrors = c.rx;
    stats.txErrors = c.tx;
    stats.inherited = c.inherited;
    EXPECT_EQ(stats.errorCountersAreInherited(), c.areInherited);
    EXPECT_EQ(stats.rxErrorsSinceStart(), c.rxSince);
  }
}

TEST(CANStatsMeter, InjectedClockServesTheCallsWithoutTimes) {
  std::uint64_t now = 100 * second;
  // The clock reads the variable by reference, so moving it forward below moves the meter's time
  // too. One received and one sent frame of 111 bits give 222.
  CANStatsMeter meter(1.0, CANFrame::StuffingModel::none, [&] { return now; });
  meter.recordRx(eightBytes());
  meter.recordTx(eightBytes());
  EXPECT_DOUBLE_EQ(meter.snapshot(1000000).busLoad->bitsPerSecond, 2 * 111);
  // Two seconds take both frames out of the one-second window. The load falls to 0 but is still
  // present, as the bit rate is known.
  now += 2 * second;
  EXPECT_DOUBLE_EQ(meter.snapshot(1000000).busLoad->bitsPerSecond, 0);
}

TEST(CANStatsMeter, RecordsFromSeveralThreads) {
  CANStatsMeter meter(1.0);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    // The thread number is copied because the loop changes it; the meter is shared by reference.
    // One thread receives, one sends, and one reports counters and takes snapshots in between.
    threads.emplace_back([&meter, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0) meter.recordRx(eightBytes());
        if (t == 1) meter.recordTx(eightBytes());
        if (t == 2) {
          meter.recordStatus(counters(i, i));
          (void)meter.snapshot(500000);
        }
      }
    });
  }
  // Joins the threads, so the totals are final before they are read.
  threads.clear();
  const CANChannelStats stats = meter.snapshot(500000);
  // Totals are compared and not rates, since a slow run could last longer than the window.
  EXPECT_EQ(stats.rxFrames, 2000u);
  EXPECT_EQ(stats.txFrames, 2000u);
}
