#include "Concurrency/AfterThisHandler.h"
#include "Concurrency/AsyncStream.h"
#include "Concurrency/RunHere.h"
#include "Concurrency/Runtime.h"
#include "TestSupport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// What a consumer coroutine saw: each value with the thread that resumed it, and the threads
// that ran the work each value's turn left behind.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> values;
  std::vector<std::thread::id> resumedOn;
  std::vector<std::size_t> leftBuffered;  // after each value was taken
  std::vector<std::pair<int, std::thread::id>> deferredRan;
};

// Takes values from `stream` on `strand`; each turn leaves five pieces of work behind (enough
// for a batch that a context thread would share with another).
void consume(Concurrency::Strand strand, std::shared_ptr<Concurrency::AsyncStream<int>> stream, Seen& seen) {
  asio::co_spawn(
      strand,
      [stream, &seen, executor = strand.get_inner_executor()]() -> asio::awaitable<void> {
        while (auto value = co_await stream->nextAsync()) {
          {
            std::lock_guard guard(seen.lock);
            seen.values.push_back(*value);
            seen.resumedOn.push_back(std::this_thread::get_id());
            seen.leftBuffered.push_back(stream->bufferedCount());
          }
          for (int piece = 0; piece < 5; ++piece) {
            Concurrency::afterThisHandler(executor, [&seen, piece] {
              {
                std::lock_guard guard(seen.lock);
                seen.deferredRan.emplace_back(piece, std::this_thread::get_id());
              }
              seen.changed.notify_all();
            });
          }
        }
      },
      asio::detached);
}

// A consumer on a run-here strand of an io_context that nobody runs: it waits for its first value.
class RunHereOnIdleContext : public ::testing::Test {
 protected:
  void SetUp() override {
    consume(strand, stream, seen);
    context.poll();
  }
  void TearDown() override {
    stream->finish();
    context.run();
  }

  asio::io_context context;
  const Concurrency::Strand strand = Concurrency::runHereStrand(context.get_executor());
  std::shared_ptr<Concurrency::AsyncStream<int>> stream =
      Concurrency::AsyncStream<int>::make(Concurrency::Buffering::unbounded);
  Seen seen;
};

TEST_F(RunHereOnIdleContext, AnIdleStrandsTurnRunsOnTheFeedingThreadAndItsDeferredWorkAtTheScopesEnd) {
  // Outside a scope the wake-up is queued for the context.
  stream->yield(1);
  EXPECT_TRUE(seen.values.empty());
  context.poll();
  ASSERT_EQ(seen.values, std::vector<int>{1});
  ASSERT_EQ(seen.deferredRan.size(), 5u);
  seen.deferredRan.clear();

  const auto here = std::this_thread::get_id();
  {
    Concurrency::RunHere scope;
    stream->yield(2);
    ASSERT_EQ(seen.values, (std::vector<int>{1, 2})) << "the idle strand's turn did not run here";
    EXPECT_EQ(seen.resumedOn.back(), here);
    EXPECT_TRUE(seen.deferredRan.empty()) << "the turn's deferred work ran before the scope ended";
  }
  // All of it, in order, here: none of it was shared with a context thread (there is none).
  ASSERT_EQ(seen.deferredRan.size(), 5u);
  for (int piece = 0; piece < 5; ++piece) {
    EXPECT_EQ(seen.deferredRan[static_cast<std::size_t>(piece)], std::make_pair(piece, here));
  }
  EXPECT_EQ(context.poll(), 0u) << "the scope left work queued for the context";
}

TEST_F(RunHereOnIdleContext, ValuesYieldedTogetherAreTakenInOneTurnHere) {
  {
    Concurrency::RunHere scope;
    std::vector<int> batch{1, 2, 3};
    ASSERT_TRUE(stream->yieldAll(batch));
    // One wake-up after the last: the turn found all three buffered. (Woken for each, it would
    // have taken each alone.)
    EXPECT_EQ(seen.values, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(seen.leftBuffered, (std::vector<std::size_t>{2, 1, 0}));
  }
  EXPECT_EQ(seen.deferredRan.size(), 15u);
}

TEST_F(RunHereOnIdleContext, DeferredWorkHandedOverRunsOnTheContextInsteadOfHere) {
  {
    Concurrency::RunHere scope;
    stream->yield(1);
    ASSERT_EQ(seen.values, std::vector<int>{1});
    scope.handOverDeferredWork();
  }
  EXPECT_TRUE(seen.deferredRan.empty()) << "handed-over work ran when the scope ended";
  context.poll();
  EXPECT_EQ(seen.deferredRan.size(), 5u);
}

TEST(RunHere, ABusyStrandsWakeUpIsQueuedForItsContext) {
  // Outlives the runtime: the runtime's thread may still notify it until it is joined.
  Seen seen;
  Concurrency::Runtime runtime(1);
  const auto strand = Concurrency::runHereStrand(runtime.executor());
  auto stream = Concurrency::AsyncStream<int>::make(Concurrency::Buffering::unbounded);
  consume(strand, stream, seen);

  // The strand is busy with a handler held on the runtime's thread (queued behind the consumer's
  // first turn, which ends waiting for a value).
  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(strand, [&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  {
    Concurrency::RunHere scope;
    stream->yield(7);
    std::lock_guard guard(seen.lock);
    EXPECT_TRUE(seen.values.empty()) << "a busy strand's turn ran on the feeding thread";
  }
  release.set_value();
  std::unique_lock guard(seen.lock);
  ASSERT_TRUE(
      seen.changed.wait_for(guard, ConcurrencyTests::hangTimeout, [&] { return seen.deferredRan.size() == 5; }));
  EXPECT_EQ(seen.values, std::vector<int>{7});
  EXPECT_NE(seen.resumedOn.front(), std::this_thread::get_id());
  stream->finish();
}

TEST(RunHere, WhatATurnTakenHereThrowsStaysThereAndTheStrandGoesOn) {
  asio::io_context context;
  const auto strand = Concurrency::runHereStrand(context.get_executor());
  bool after = false;
  {
    Concurrency::RunHere scope;
    EXPECT_NO_THROW(asio::dispatch(strand, [] { throw std::runtime_error("a handler's fault"); }));
    asio::dispatch(strand, [&after] { after = true; });
  }
  EXPECT_TRUE(after);
}

}  // namespace
