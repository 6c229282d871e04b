/*
 * Spawns coroutines as tasks and checks how they end, are cancelled and are waited for. Cancelling
 * leaves a lasting mark and wakes a pending sleep, which then returns false; it does not unwind
 * the body, which goes on and can still lock, offload, use timers and join other tasks. Test
 * threads block in wait or waitUntil, while coroutines await join. What a body writes is atomic or
 * read after the task has ended. The tests without the fixture cover empty handles, contexts
 * destroyed before their tasks have ended, and named threads.
 */
#include "Concurrency/AsyncMutex.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Offload.h"
#include "Concurrency/Runtime.h"
#include "Concurrency/Task.h"
#include "Concurrency/Thread.h"
#include "TestSupport.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>

using namespace std::chrono_literals;
using Concurrency::Task;
using ConcurrencyTests::eventually;
using ConcurrencyTests::hangTimeout;
using ConcurrencyTests::soon;

namespace {

class TaskTest : public ::testing::Test {
 protected:
  Concurrency::Runtime runtime{3};
};

TEST_F(TaskTest, RunsToTheEndAndReportsFinished) {
  std::atomic<bool> ran{false};
  auto task = Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  ASSERT_TRUE(task.waitUntil(soon()));
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(task.isFinished());
  EXPECT_FALSE(task.isCancelled());
  EXPECT_EQ(task.exception(), nullptr);
}

TEST_F(TaskTest, CancelledFromInsideEndsItsOwnSleepsAtOnce) {
  // Starts as true, so a false at the end can only have come from the sleep.
  std::atomic<bool> slept{true};
  std::atomic<bool> sawCancelled{false};
  auto task = Task::spawn(runtime.executor(), [&](Task self) -> asio::awaitable<void> {
    // No wait is pending at this point, so the mark has to be remembered for the sleep that begins
    // two lines further on.
    self.cancel();
    sawCancelled = co_await Concurrency::isTaskCancelled();
    slept = co_await Concurrency::sleepFor(1h);
  });
  ASSERT_TRUE(task.waitUntil(soon()));
  EXPECT_TRUE(task.isCancelled());
  EXPECT_TRUE(sawCancelled.load());
  EXPECT_FALSE(slept.load());
}

TEST_F(TaskTest, CancelFromOutsideWakesASleep) {
  std::atomic<bool> sleeping{false};
  std::atomic<bool> slept{true};
  auto task = Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    sleeping = true;
    slept = co_await Concurrency::sleepFor(1h);
  });
  // Makes sure the body is running. The cancel may still land just before the sleep begins, and
  // the result is false either way.
  ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
  task.cancel();
  task.cancel();  // idempotent
  ASSERT_TRUE(task.waitUntil(soon()));
  EXPECT_FALSE(slept.load());
}

TEST_F(TaskTest, CancellationIsLastingForLaterWaits) {
  std::latch cancelled(1);
  std::vector<bool> sleeps;
  auto task = Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    // Cancelled while off the strand in a blocking call: no wait is pending at that moment.
    co_await Concurrency::offload([&] { cancelled.wait(); });
    sleeps.push_back(co_await Concurrency::sleepFor(1h));
    // A second sleep shows that the first one did not use up the cancellation.
    sleeps.push_back(co_await Concurrency::sleepFor(1h));
  });
  // Cancelled before the latch opens, so both sleeps are certain to begin in a task already
  // cancelled.
  task.cancel();
  cancelled.count_down();
  ASSERT_TRUE(task.waitUntil(soon()));
  EXPECT_EQ(sleeps, (std::vector<bool>{false, false}));
}

TEST_F(TaskTest, CleanUpOfACancelledTaskRunsToCompletion) {
  Concurrency::AsyncMutex mutex;
  // Nothing in this test moves this clock forward, so only the cancellation can end the sleep.
  Concurrency::ManualClock clock;
  std::vector<std::string> steps;
  std::promise<void> offloadStarted;
  std::latch offloadReleased(1);
  auto task = Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    const bool slept = co_await clock.sleepFor(1h);
    steps.push_back(slept ? "slept" : "interrupted");
    // Clean-up: none of these is interrupted by the cancellation.
    auto guard = co_await mutex.lock();
    steps.push_back("locked");
    // A blocking call that is still under way when the test lets it finish.
    const int closed = co_await Concurrency::offload([&] {
      offloadStarted.set_value();
      offloadReleased.wait();
      return 42;
    });
    steps.push_back("offloaded " + std::to_string(closed));
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    // The error comes back as a value instead of an exception, so an interrupted timer would show
    // up as a wrong step in the list.
    auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    steps.push_back(error ? "timer failed" : "timer done");
    auto child = Task::spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<void> { co_return; });
    co_await child.join();
    steps.push_back("joined");
  });
  ASSERT_TRUE(clock.waitForPendingSleeps(1, ConcurrencyTests::hangTimeout));  // asleep, not about to sleep
  task.cancel();
  EXPECT_EQ(offloadStarted.get_future().wait_for(ConcurrencyTests::hangTimeout), std::future_status::ready);
  // The cancelled task waits for its blocking call instead of giving up on it.
  EXPECT_FALSE(task.isFinished());
  offloadReleased.count_down();  // released whatever the checks above found, so nothing is left hanging
  ASSERT_TRUE(task.waitUntil(soon()));
  EXPECT_EQ(steps, (std::vector<std::string>{"interrupted", "locked", "offloaded 42", "timer done", "joined"}));
  EXPECT_EQ(task.exception(), nullptr);
}

TEST_F(TaskTest, KeepsTheExceptionItEndedWith) {
  auto task = Task::spawn(runtime.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    // Never reached, but it makes the lambda a coroutine. Without it the body would be a plain
    // function that throws when called, before there is anything to await.
    co_return;
  });
  ASSERT_TRUE(task.waitUntil(soon()));
  ASSERT_NE(task.exception(), nullptr);
  EXPECT_THROW(std::rethrow_exception(task.exception()), std::runtime_error);
}

TEST_F(TaskTest, GetsAStrandOfItsOwnOnAPlainExecutor) {
  std::atomic<bool> onStrand{false};
  auto task = Task::spawn(runtime.executor(), [&](Task self) -> asio::awaitable<void> {
    // A real suspension, so that the next line checks the strand after a resume and not just at
    // the start.
    co_await Concurrency::sleepFor(1ms);
    onStrand = self.strand().running_in_this_thread();
  });
  task.wait();
  EXPECT_TRUE(onStrand.load());
}

TEST_F(TaskTest, UsesAGivenStrand) {
  auto strand = runtime.makeStrand();
  std::atomic<bool> onStrand{false};
  std::atomic<bool> sameStrand{false};
  auto task = Task::spawn(strand, [&](Task self) -> asio::awaitable<void> {
    co_await Concurrency::sleepFor(1ms);
    onStrand = strand.running_in_this_thread();
    sameStrand = self.strand() == strand;
  });
  task.wait();
  EXPECT_TRUE(onStrand.load());
  EXPECT_TRUE(sameStrand.load());
  EXPECT_THROW(task.strand(), std::logic_error);  // released once finished
}

TEST_F(TaskTest, ReleasesItsBodyWhenFinished) {
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owner;
  // The move leaves the body as the only owner, so the weak pointer expires when the task lets its
  // body go, even though the handle `task` is still alive.
  auto task = Task::spawn(runtime.executor(), [owner = std::move(owner)]() -> asio::awaitable<void> { co_return; });
  task.wait();
  EXPECT_TRUE(weak.expired());
}

TEST_F(TaskTest, JoinAwaitsAnotherTaskAndIsNotInterrupted) {
  std::atomic<bool> childDone{false};
  auto child = Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    co_await timer.async_wait(asio::use_awaitable);
    childDone = true;
  });
  std::atomic<bool> sawChildDone{false};
  auto parent = Task::spawn(runtime.executor(), [&](Task self) -> asio::awaitable<void> {
    // Cancelled before it joins. An interrupted join would return well within the child's 30 ms
    // and find childDone still false.
    self.cancel();
    co_await child.join();
    sawChildDone = childDone.load();
  });
  ASSERT_TRUE(parent.waitUntil(soon()));
  EXPECT_TRUE(sawChildDone.load());
}

TEST_F(TaskTest, WaitUntilGivesUpAtTheDeadline) {
  auto task = Task::spawn(runtime.executor(), []() -> asio::awaitable<void> { co_await Concurrency::sleepFor(1h); });
  EXPECT_FALSE(task.waitUntil(std::chrono::steady_clock::now() + 20ms));
  EXPECT_FALSE(task.isFinished());
  // Giving up at the deadline did not cancel anything: the task would sleep on for its hour
  // without this.
  task.cancel();
  EXPECT_TRUE(task.waitUntil(soon()));
}

TEST(TaskHandle, EmptyHandleIsHarmless) {
  Task task;
  EXPECT_FALSE(task.isValid());
  task.cancel();
  // An empty handle counts as finished, so this returns at once instead of waiting for an end that
  // cannot come.
  task.wait();
  EXPECT_TRUE(task.isFinished());
  EXPECT_FALSE(task.isCancelled());
}

TEST(TaskHandle, AContextDestroyedUnderASleepingTaskReleasesIt) {
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owner;
  Task task;
  {
    asio::io_context context;
    task = Task::spawn(context.get_executor(), [owner = std::move(owner)]() -> asio::awaitable<void> {
      co_await Concurrency::sleepFor(1h);
    });
    // Runs what is ready and returns without blocking, which takes the body as far as its sleep.
    // The closing brace then destroys the context with the task suspended in it.
    context.poll();
  }
  // The frame (and the body holding `owner`) went with the context; waiting does not hang.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(task.isFinished());
  task.wait();
}

TEST(TaskHandle, ATaskThatNeverStartedIsFinishedWhenItsContextGoes) {
  Task task;
  {
    asio::io_context context;
    // The context is never run, so the body has not begun when the context is destroyed. The task
    // must still count as finished, or the wait below would block for ever.
    task = Task::spawn(context.get_executor(), []() -> asio::awaitable<void> { co_return; });
  }
  EXPECT_TRUE(task.isFinished());
  task.wait();
}

TEST(Thread, NamesAreCutToFifteenBytes) {
  std::string seen;
  auto thread = Concurrency::startThread("pellix.a-very-long-name", [&] { seen = Concurrency::threadName(); });
  // `seen` is a plain string written by the other thread; joining first makes it ready to read.
  thread.join();
  // "pellix." takes 7 bytes and "a-very-l" the other 8. Linux allows 16 for a thread's name,
  // including the closing null.
  EXPECT_EQ(seen, "pellix.a-very-l");
}

TEST(Thread, StartThreadPassesAStopToken) {
  std::atomic<bool> stopped{false};
  {
    auto thread = Concurrency::startThread("pellix.t", [&](std::stop_token stop) {
      // Wakes only when the thread's owner asks it to stop (its destructor, below).
      std::mutex mutex;
      std::condition_variable_any stopRequested;
      std::unique_lock lock(mutex);
      // The predicate is always false, so neither a notification nor a spurious wake-up can end
      // the wait, only the stop request.
      stopRequested.wait(lock, stop, [] { return false; });
      stopped = stop.stop_requested();
    });
  }
  EXPECT_TRUE(stopped.load());
}

}  // namespace
