#include "Concurrency/AfterThisHandler.h"
#include "Concurrency/Runtime.h"
#include "TestSupport.h"

#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(AfterThisHandler, AShortBatchRunsOnceTheHandlerHasReturnedInOrderWithoutWakingAnotherThread) {
  Concurrency::Runtime runtime(2);
  const auto executor = runtime.executor();
  std::mutex lock;
  std::vector<int> ran;
  std::atomic<bool> handlerReturned{false};
  std::atomic<bool> ranTooEarly{false};
  std::promise<void> allRan;
  std::promise<bool> probeSawNoWork;

  asio::post(executor, [&] {
    for (int i = 0; i < 3; ++i) {
      Concurrency::afterThisHandler(executor, [&, i] {
        if (!handlerReturned.load()) ranTooEarly = true;
        std::lock_guard guard(lock);
        ran.push_back(i);
        if (ran.size() == 3) allRan.set_value();
      });
    }
    // Posted after the work: the other, idle thread runs this one. Work queued as an ordinary
    // handler would be ahead of it in the queue and run first.
    asio::post(executor, [&] {
      std::lock_guard guard(lock);
      probeSawNoWork.set_value(ran.empty());
    });
    auto seen = probeSawNoWork.get_future();
    EXPECT_EQ(seen.wait_for(ConcurrencyTests::hangTimeout), std::future_status::ready);
    EXPECT_TRUE(seen.get()) << "the work started while its handler was still running";
    handlerReturned = true;
  });

  ASSERT_EQ(allRan.get_future().wait_for(ConcurrencyTests::hangTimeout), std::future_status::ready);
  EXPECT_FALSE(ranTooEarly.load());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(AfterThisHandler, TheLaterHalfOfALongBatchRunsOnAnotherThreadMeanwhile) {
  Concurrency::Runtime runtime(2);
  const auto executor = runtime.executor();

  // Six pieces: the first waits until the last has run, which it can only do on another thread.
  std::promise<void> lastRan;
  auto lastRanSeen = lastRan.get_future();
  std::atomic<bool> firstSawLast{false};
  std::atomic<int> done{0};
  std::promise<void> allRan;
  asio::post(executor, [&] {
    for (int i = 0; i < 6; ++i) {
      Concurrency::afterThisHandler(executor, [&, i] {
        if (i == 0) firstSawLast = lastRanSeen.wait_for(ConcurrencyTests::hangTimeout) == std::future_status::ready;
        if (i == 5) lastRan.set_value();
        if (++done == 6) allRan.set_value();
      });
    }
  });
  ASSERT_EQ(allRan.get_future().wait_for(2 * ConcurrencyTests::hangTimeout), std::future_status::ready);
  EXPECT_TRUE(firstSawLast.load()) << "the later half waited for the first";
}

TEST(AfterThisHandler, WorkAddedOutsideTheContextRuns) {
  Concurrency::Runtime runtime(1);
  std::promise<void> ran;
  Concurrency::afterThisHandler(runtime.executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(ConcurrencyTests::hangTimeout), std::future_status::ready);
}

TEST(AfterThisHandler, WorkThatThrowsDoesNotStopTheWorkAfterIt) {
  Concurrency::Runtime runtime(1);
  const auto executor = runtime.executor();
  std::promise<void> ran;
  asio::post(executor, [&] {
    Concurrency::afterThisHandler(executor, [] { throw std::runtime_error("refused"); });
    Concurrency::afterThisHandler(executor, [&] { ran.set_value(); });
  });
  EXPECT_EQ(ran.get_future().wait_for(ConcurrencyTests::hangTimeout), std::future_status::ready);
}

TEST(AfterThisHandler, NoWorkIsLostWhileOneThreadAddsAndAnotherRunsTheBatch) {
  // Many handlers on several strands, each leaving work behind; a batch's handler often starts on
  // another thread while the thread that gathered it is already adding more.
  Concurrency::Runtime runtime(4);
  const auto executor = runtime.executor();
  std::vector<Concurrency::Strand> strands;
  for (int i = 0; i < 8; ++i) strands.push_back(runtime.makeStrand());
  constexpr int kHandlers = 20000;
  constexpr int kWorkEach = 3;
  std::atomic<int> done{0};
  for (int i = 0; i < kHandlers; ++i) {
    asio::post(strands[static_cast<std::size_t>(i) % strands.size()], [&] {
      for (int k = 0; k < kWorkEach; ++k) Concurrency::afterThisHandler(executor, [&] { ++done; });
    });
  }
  EXPECT_TRUE(ConcurrencyTests::eventually([&] { return done.load() == kHandlers * kWorkEach; }))
      << done.load() << " of " << kHandlers * kWorkEach;
}

}  // namespace
