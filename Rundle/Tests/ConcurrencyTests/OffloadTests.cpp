/*
 * Checks how blocking calls are moved off a coroutine onto a pool of threads: the coroutine is
 * suspended while the call runs elsewhere, then resumes on its own strand with the result or the
 * exception. The fixture's runtime drives the coroutines, and runBlocking holds the test thread
 * until one has returned, so lambdas may capture the test's locals by reference. The pool is
 * reached through free functions and belongs to no single runtime. The last test exits a child
 * process while a call is still blocking.
 */
#include "Concurrency/Offload.h"
#include "Concurrency/Runtime.h"
#include "Concurrency/Thread.h"
#include "TestSupport.h"

#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using ConcurrencyTests::runBlocking;

namespace {

class OffloadTest : public ::testing::Test {
 protected:
  // Two threads are enough for ten blocking calls at once only because none of those calls
  // occupies a runtime thread.
  Concurrency::Runtime runtime{2};
};

TEST_F(OffloadTest, ReturnsTheResultOnTheAwaitingStrand) {
  auto strand = runtime.makeStrand();
  auto [value, callThread, onStrandAfter] = runBlocking(strand, [&]() -> asio::awaitable<std::tuple<std::string, std::string, bool>> {
    std::string callThread;
    auto value = co_await Concurrency::offload([&] {
      callThread = Concurrency::threadName();
      return std::string("done");
    });
    // Asked after the co_await, so it tells where the coroutine resumed, not where it started.
    co_return std::tuple{value, callThread, strand.running_in_this_thread()};
  });
  EXPECT_EQ(value, "done");
  EXPECT_EQ(callThread, "pellix.offload");
  EXPECT_TRUE(onStrandAfter);
}

TEST_F(OffloadTest, SupportsVoidAndMoveOnlyResults) {
  auto result = runBlocking(runtime.makeStrand(), [&]() -> asio::awaitable<int> {
    std::atomic<bool> ran{false};
    co_await Concurrency::offload([&] { ran = true; });
    auto owned = co_await Concurrency::offload([] { return std::make_unique<int>(5); });
    // Both checks fold into one number: 5 needs the void call to have run and the pointer to have
    // been moved out; had the void call not run, this would be -1.
    co_return ran ? *owned : -1;
  });
  EXPECT_EQ(result, 5);
}

TEST_F(OffloadTest, PropagatesExceptionsOnTheAwaitingStrand) {
  auto strand = runtime.makeStrand();
  auto [message, onStrand] = runBlocking(strand, [&]() -> asio::awaitable<std::pair<std::string, bool>> {
    std::string message;
    try {
      // The return type is spelled out because a lambda that only throws would deduce void, and
      // here a call that should give a value is the one to fail.
      co_await Concurrency::offload([]() -> int { throw std::runtime_error("device gone"); });
    } catch (const std::runtime_error& error) {
      message = error.what();
    }
    co_return std::pair{message, strand.running_in_this_thread()};
  });
  EXPECT_EQ(message, "device gone");
  EXPECT_TRUE(onStrand);
}

TEST_F(OffloadTest, ANamedCallKeepsItsCapturesBalanced) {
  auto owner = std::make_shared<int>(6);
  const int result = runBlocking(runtime.makeStrand(), [&]() -> asio::awaitable<int> {
    auto call = [owner] { return *owner; };  // named, as the header asks
    co_return co_await Concurrency::offload(std::move(call));
  });
  EXPECT_EQ(result, 6);
  // Only the test's own pointer is left. A captured copy that was never destroyed would give more
  // than 1, one destroyed twice less.
  EXPECT_EQ(owner.use_count(), 1);
}

// Ten calls block until all ten run at once (they would never all start if the pool queued
// them); an eleventh completes while they block.
TEST_F(OffloadTest, PoolGrowsForConcurrentBlockingCalls) {
  constexpr int blocking = 10;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool release = false;
  bool allRanAtOnce = true;
  std::vector<std::future<void>> calls;
  for (int i = 0; i < blocking; ++i) {
    calls.push_back(asio::co_spawn(
        runtime.makeStrand(),
        [&]() -> asio::awaitable<void> {
          co_await Concurrency::offload([&] {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            // Waiting lets go of the mutex, which is how the other calls get in to raise the
            // count. The time limit turns a pool that queues into a failed check instead of a
            // hang.
            if (!changed.wait_for(lock, ConcurrencyTests::hangTimeout, [&] { return started == blocking; }))
              allRanAtOnce = false;
            changed.wait_for(lock, ConcurrencyTests::hangTimeout, [&] { return release; });
          });
        },
        asio::use_future));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, ConcurrencyTests::hangTimeout, [&] { return started == blocking; }));
  }
  // At least, not exactly: the count is for the whole pool, which may be serving other calls too.
  EXPECT_GE(Concurrency::offloadPoolStats().busy, static_cast<std::size_t>(blocking));
  const int eleventh = runBlocking(runtime.makeStrand(), []() -> asio::awaitable<int> {
    co_return co_await Concurrency::offload([] { return 11; });
  });
  EXPECT_EQ(eleventh, 11);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so a call that has just found it false cannot go to sleep after the
    // notification and miss it.
    release = true;
  }
  changed.notify_all();
  for (auto& call : calls) ASSERT_EQ(call.wait_for(ConcurrencyTests::hangTimeout), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(allRanAtOnce);
}

// A call still blocking when the process exits neither holds exit up nor crashes it (a hang here
// is caught by the test time-out).
TEST(OffloadAtExit, ABlockingCallDoesNotHoldExitUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child waits until the pool reports a busy call, so exit begins with the one-hour sleep
  // under way and not merely queued.
  EXPECT_EXIT(
      {
        asio::co_spawn(
            Concurrency::Runtime::shared().executor(),
            []() -> asio::awaitable<void> { co_await Concurrency::offload([] { std::this_thread::sleep_for(1h); }); },
            asio::detached);
        while (Concurrency::offloadPoolStats().busy == 0) std::this_thread::sleep_for(1ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
