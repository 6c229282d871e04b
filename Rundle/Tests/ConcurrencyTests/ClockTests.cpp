#include "Concurrency/Clock.h"
#include "Concurrency/Runtime.h"
#include "Concurrency/Task.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using Concurrency::ManualClock;
using Concurrency::Task;
using ConcurrencyTests::hangTimeout;
using ConcurrencyTests::soon;

namespace {

TEST(SystemClock, ReadsTheHostClocks) {
  auto& clock = Concurrency::Clock::system();
  const auto steadyBefore = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
  const auto first = clock.monotonicNanoseconds();
  const auto second = clock.monotonicNanoseconds();
  EXPECT_LE(first, second);
  EXPECT_GE(first, static_cast<std::uint64_t>(steadyBefore));  // same clock: CLOCK_MONOTONIC
  const double wall = clock.wallSeconds();
  const double reference =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::fabs(wall - reference), 5.0);
}

TEST(SystemClock, SleepsInATask) {
  Concurrency::Runtime runtime(2);
  bool slept = false;
  auto task = Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    slept = co_await Concurrency::Clock::system().sleepFor(5ms);
  });
  ASSERT_TRUE(task.waitUntil(soon()));
  EXPECT_TRUE(slept);
}

TEST(ManualClock, StandsStillUntilMoved) {
  ManualClock clock(1'000, 1'700'000'000.5);
  EXPECT_EQ(clock.monotonicNanoseconds(), 1'000u);
  EXPECT_EQ(clock.wallSeconds(), 1'700'000'000.5);
  clock.advance(1500ms);
  EXPECT_EQ(clock.monotonicNanoseconds(), 1'500'001'000u);
  EXPECT_DOUBLE_EQ(clock.wallSeconds(), 1'700'000'002.0);
  clock.setMonotonicNanoseconds(10);  // never backwards
  EXPECT_EQ(clock.monotonicNanoseconds(), 1'500'001'000u);
  clock.advance(-5s);  // negative counts as zero
  EXPECT_EQ(clock.monotonicNanoseconds(), 1'500'001'000u);
  clock.setWallSeconds(3.25);
  EXPECT_EQ(clock.wallSeconds(), 3.25);
}

// A retry loop with growing delays, driven without real waiting.
TEST(ManualClock, DrivesADelaySequence) {
  Concurrency::Runtime runtime(2);
  ManualClock clock;
  std::mutex mutex;
  std::vector<std::uint64_t> attempts;  // clock time of each attempt
  auto task = Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    for (auto delay : {1s, 2s, 4s}) {
      {
        std::lock_guard lock(mutex);
        attempts.push_back(clock.monotonicNanoseconds());
      }
      if (!co_await clock.sleepFor(delay)) co_return;
    }
    std::lock_guard lock(mutex);
    attempts.push_back(clock.monotonicNanoseconds());
  });
  for (int step = 0; step < 3; ++step) {
    ASSERT_TRUE(clock.waitForPendingSleeps(1));
    clock.advance(500ms);  // not yet due
    EXPECT_EQ(clock.pendingSleeps(), 1u);
    clock.advance(10s);
  }
  ASSERT_TRUE(task.waitUntil(soon()));
  EXPECT_EQ(clock.requestedSleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{0, 10'500'000'000u, 21'000'000'000u, 31'500'000'000u}));
}

TEST(ManualClock, WakesDueSleepersInDeadlineOrder) {
  Concurrency::Runtime runtime(1);  // one thread: resumptions run in the order they were posted
  ManualClock clock;
  std::vector<int> woken;  // only touched on the runtime's one thread
  std::vector<Task> tasks;
  for (int i : {3, 1, 2}) {
    tasks.push_back(Task::spawn(runtime.executor(), [&, i]() -> asio::awaitable<void> {
      if (co_await clock.sleepFor(std::chrono::seconds(i))) woken.push_back(i);
    }));
  }
  ASSERT_TRUE(clock.waitForPendingSleeps(3));
  // A sleep counts as pending once handed to the clock, a moment before its coroutine suspends;
  // one woken in that moment goes on at once, ahead of resumptions already posted. Let the one
  // thread finish parking all three first: a task spawned now runs after them.
  ASSERT_TRUE(Task::spawn(runtime.executor(), []() -> asio::awaitable<void> { co_return; }).waitUntil(soon()));
  clock.advance(2s);
  ASSERT_TRUE(tasks[1].waitUntil(soon()));
  ASSERT_TRUE(tasks[2].waitUntil(soon()));
  EXPECT_FALSE(tasks[0].isFinished());
  clock.advance(1s);
  ASSERT_TRUE(tasks[0].waitUntil(soon()));
  EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
}

TEST(ManualClock, CancellationEndsASleep) {
  Concurrency::Runtime runtime(2);
  ManualClock clock;
  std::atomic<bool> slept{true};
  auto task = Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> { slept = co_await clock.sleepFor(1h); });
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  task.cancel();
  ASSERT_TRUE(task.waitUntil(soon()));
  EXPECT_FALSE(slept.load());
  EXPECT_EQ(clock.pendingSleeps(), 0u);
}

TEST(ManualClock, ZeroSleepReturnsAtOnce) {
  Concurrency::Runtime runtime(1);
  ManualClock clock;
  bool slept = false;
  auto task = Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> { slept = co_await clock.sleepFor(0s); });
  ASSERT_TRUE(task.waitUntil(soon()));
  EXPECT_TRUE(slept);
}

}  // namespace
