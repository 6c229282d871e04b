#include "Concurrency/AsyncStream.h"
#include "Concurrency/Runtime.h"
#include "Concurrency/Task.h"
#include "TestSupport.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Concurrency::AsyncStream;
using Concurrency::Buffering;
using ConcurrencyTests::eventually;
using ConcurrencyTests::runBlocking;

namespace {

std::vector<int> drain(AsyncStream<int>& stream) {
  std::vector<int> values;
  while (auto value = stream.tryNext()) values.push_back(*value);
  return values;
}

// ---- buffering ----

struct BufferingCase {
  std::string name;
  Buffering buffering;
  std::size_t limit;
  std::vector<int> yielded;
  std::vector<int> expected;
};

class AsyncStreamBuffering : public ::testing::TestWithParam<BufferingCase> {};

TEST_P(AsyncStreamBuffering, KeepsWhatThePolicySays) {
  const auto& c = GetParam();
  auto stream = AsyncStream<int>::make(c.buffering, c.limit);
  for (int value : c.yielded) EXPECT_TRUE(stream->yield(value));  // a drop is not an end
  EXPECT_EQ(drain(*stream), c.expected);
}

TEST_P(AsyncStreamBuffering, YieldAllKeepsWhatThePolicySays) {
  const auto& c = GetParam();
  auto stream = AsyncStream<int>::make(c.buffering, c.limit);
  auto values = c.yielded;
  EXPECT_TRUE(stream->yieldAll(values));
  EXPECT_EQ(drain(*stream), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, AsyncStreamBuffering,
    ::testing::Values(BufferingCase{"unbounded", Buffering::unbounded, 0, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
                      BufferingCase{"unboundedIgnoresLimit", Buffering::unbounded, 2, {1, 2, 3}, {1, 2, 3}},
                      BufferingCase{"newestDropsOldest", Buffering::newest, 3, {1, 2, 3, 4, 5}, {3, 4, 5}},
                      BufferingCase{"newestOne", Buffering::newest, 1, {1, 2, 3}, {3}},
                      BufferingCase{"newestUnderLimit", Buffering::newest, 8, {1, 2}, {1, 2}},
                      BufferingCase{"newestZeroWithoutConsumer", Buffering::newest, 0, {1, 2}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(AsyncStream, NewestZeroHandsAnElementToAWaitingConsumer) {
  auto stream = AsyncStream<int>::make(Buffering::newest, 0);
  std::atomic<bool> done{false};
  std::optional<int> received;
  std::thread consumer([&] {
    received = stream->next();
    done = true;
  });
  // Until the consumer blocks, each yield is dropped; keep offering.
  ASSERT_TRUE(eventually([&] {
    stream->yield(7);
    return done.load();
  }));
  consumer.join();
  EXPECT_EQ(received, 7);
  stream->yield(8);  // nobody waits any more
  EXPECT_EQ(stream->bufferedCount(), 0u);
}

// ---- ending ----

TEST(AsyncStream, FinishDeliversTheBufferThenEnds) {
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  stream->yield(1);
  stream->yield(2);
  stream->finish();
  EXPECT_FALSE(stream->yield(3));
  EXPECT_TRUE(stream->isTerminated());
  EXPECT_FALSE(stream->isFinished());
  EXPECT_EQ(stream->next(), 1);
  EXPECT_EQ(stream->next(std::chrono::steady_clock::now() + 1h), 2);
  EXPECT_EQ(stream->next(), std::nullopt);
  EXPECT_TRUE(stream->isFinished());
  EXPECT_FALSE(stream->isCancelled());
}

TEST(AsyncStream, CancelDropsTheBufferAndRefusesYields) {
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  stream->yield(1);
  stream->cancel();
  EXPECT_FALSE(stream->yield(2));
  EXPECT_EQ(stream->next(), std::nullopt);
  EXPECT_TRUE(stream->isFinished());
  EXPECT_TRUE(stream->isCancelled());
}

TEST(AsyncStream, YieldAllAddsNothingOnceEnded) {
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  std::vector<int> none;
  EXPECT_TRUE(stream->yieldAll(none));
  stream->finish();
  std::vector<int> values{1, 2};
  EXPECT_FALSE(stream->yieldAll(values));
  EXPECT_FALSE(stream->yieldAll(none));
  EXPECT_TRUE(drain(*stream).empty());
}

TEST(AsyncStream, CancelAfterFinishDropsWhatIsLeft) {
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  stream->yield(1);
  stream->finish();
  stream->cancel();
  EXPECT_EQ(stream->bufferedCount(), 0u);
  EXPECT_FALSE(stream->isCancelled());  // it had already ended by finish()
}

enum class Ending { finish, cancel, destroy, finishThenCancel, cancelThenFinish, finishTwice };

struct TerminationCase {
  std::string name;
  Ending ending;
  bool expectedCancelled;
};

class AsyncStreamTermination : public ::testing::TestWithParam<TerminationCase> {};

TEST_P(AsyncStreamTermination, CallbackRunsExactlyOnce) {
  const auto& c = GetParam();
  std::vector<bool> calls;
  auto stream = AsyncStream<int>::make(Buffering::unbounded, 0, [&](bool cancelled) { calls.push_back(cancelled); });
  switch (c.ending) {
    case Ending::finish: stream->finish(); break;
    case Ending::cancel: stream->cancel(); break;
    case Ending::destroy: break;
    case Ending::finishThenCancel: stream->finish(); stream->cancel(); break;
    case Ending::cancelThenFinish: stream->cancel(); stream->finish(); break;
    case Ending::finishTwice: stream->finish(); stream->finish(); break;
  }
  stream.reset();
  EXPECT_EQ(calls, std::vector<bool>{c.expectedCancelled});
}

INSTANTIATE_TEST_SUITE_P(Endings, AsyncStreamTermination,
                         ::testing::Values(TerminationCase{"finish", Ending::finish, false},
                                           TerminationCase{"cancel", Ending::cancel, true},
                                           TerminationCase{"destroy", Ending::destroy, true},
                                           TerminationCase{"finishThenCancel", Ending::finishThenCancel, false},
                                           TerminationCase{"cancelThenFinish", Ending::cancelThenFinish, true},
                                           TerminationCase{"finishTwice", Ending::finishTwice, false}),
                         [](const auto& info) { return info.param.name; });

TEST(AsyncStream, RacingEndingsRunTheCallbackOnce) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> calls{0};
    auto stream = AsyncStream<int>::make(Buffering::unbounded, 0, [&](bool) { ++calls; });
    std::barrier start(3);
    std::thread finisher([&, s = stream] {
      start.arrive_and_wait();
      s->finish();
    });
    std::thread canceller([&, s = stream] {
      start.arrive_and_wait();
      s->cancel();
    });
    std::thread producer([&, s = stream] {
      start.arrive_and_wait();
      while (s->yield(1)) {
      }
    });
    stream.reset();  // the last thread to let go destroys it
    finisher.join();
    canceller.join();
    producer.join();
    EXPECT_EQ(calls.load(), 1) << "round " << round;
  }
}

TEST(AsyncStream, CallbackRunsOutsideTheLock) {
  std::shared_ptr<AsyncStream<int>> stream;
  bool sawTerminated = false;
  stream = AsyncStream<int>::make(Buffering::unbounded, 0, [&](bool) {
    // Calling back into the stream from the callback must not deadlock.
    sawTerminated = stream->isTerminated() && !stream->yield(9);
  });
  stream->finish();
  EXPECT_TRUE(sawTerminated);
}

// ---- blocking consumer ----

TEST(AsyncStream, BlockingConsumerGetsEveryElementOfManyProducersInOrder) {
  constexpr int producers = 4;
  constexpr int perProducer = 2000;
  auto stream = AsyncStream<std::pair<int, int>>::make(Buffering::unbounded);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) stream->yield({p, i});
    });
  }
  std::thread closer([&] {
    for (auto& thread : threads) thread.join();
    stream->finish();
  });
  std::vector<int> nextExpected(producers, 0);
  int total = 0;
  while (auto element = stream->next()) {
    EXPECT_EQ(element->second, nextExpected[element->first]++);
    ++total;
  }
  closer.join();
  EXPECT_EQ(total, producers * perProducer);
}

TEST(AsyncStream, BlockingConsumerWakesOnFinish) {
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  std::atomic<bool> sawTheWait{false};
  std::thread finisher([&, consumer = ConcurrencyTests::currentThreadID()] {
    sawTheWait = eventually([&] { return ConcurrencyTests::threadIsWaiting(consumer); });
    stream->finish();
  });
  EXPECT_EQ(stream->next(), std::nullopt);
  EXPECT_TRUE(stream->isFinished());
  finisher.join();
  EXPECT_TRUE(sawTheWait.load());
}

TEST(AsyncStream, DeadlineEndsAWaitWithoutEndingTheStream) {
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  const auto deadline = std::chrono::steady_clock::now() + 30ms;
  EXPECT_EQ(stream->next(deadline), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_FALSE(stream->isFinished());
  stream->yield(4);
  EXPECT_EQ(stream->next(std::chrono::steady_clock::now()), 4);  // a buffered element beats a past deadline
}

TEST(AsyncStream, StopTokenEndsAWaitingConsumer) {
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  std::atomic<bool> returned{false};
  std::optional<int> received{-1};
  std::promise<pid_t> consumerThread;
  std::jthread consumer([&](std::stop_token stop) {
    consumerThread.set_value(ConcurrencyTests::currentThreadID());
    received = stream->next(stop);
    returned = true;
  });
  ASSERT_TRUE(eventually([id = consumerThread.get_future().get()] { return ConcurrencyTests::threadIsWaiting(id); }));
  EXPECT_FALSE(returned.load());
  consumer.request_stop();
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  consumer.join();
  EXPECT_EQ(received, std::nullopt);
  EXPECT_FALSE(stream->isFinished());
}

TEST(AsyncStream, StopTokenWithDeadlineEndsAWaitingConsumer) {
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  std::stop_source stop;
  std::atomic<bool> sawTheWait{false};
  std::thread stopper([&, consumer = ConcurrencyTests::currentThreadID()] {
    sawTheWait = eventually([&] { return ConcurrencyTests::threadIsWaiting(consumer); });
    stop.request_stop();
  });
  EXPECT_EQ(stream->next(std::chrono::steady_clock::now() + 1h, stop.get_token()), std::nullopt);
  stopper.join();
  EXPECT_TRUE(sawTheWait.load());
}

// ---- coroutine consumer ----

TEST(AsyncStream, CoroutineConsumerResumesOnItsStrand) {
  Concurrency::Runtime runtime(3);
  auto strand = runtime.makeStrand();
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  std::thread producer([&] {
    for (int i = 0; i < 5000; ++i) stream->yield(i);
    stream->finish();
  });
  auto [count, ordered, onStrand] = runBlocking(strand, [&]() -> asio::awaitable<std::tuple<int, bool, bool>> {
    int count = 0;
    bool ordered = true;
    bool onStrand = true;
    while (auto value = co_await stream->nextAsync()) {
      ordered = ordered && *value == count;
      onStrand = onStrand && strand.running_in_this_thread();
      ++count;
    }
    co_return std::tuple{count, ordered, onStrand};
  });
  producer.join();
  EXPECT_EQ(count, 5000);
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(onStrand);
}

TEST(AsyncStream, BufferedElementsAreTakenWithoutSuspending) {
  asio::io_context context;
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  for (int i = 0; i < 3; ++i) stream->yield(i);
  bool otherHandlerRan = false;
  std::vector<int> seenBeforeOtherHandler;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // Queued behind us on a one-thread context: it runs only if we suspend.
        asio::post(context, [&] { otherHandlerRan = true; });
        for (int i = 0; i < 3; ++i) {
          auto value = co_await stream->nextAsync();
          if (!otherHandlerRan && value) seenBeforeOtherHandler.push_back(*value);
        }
      },
      asio::detached);
  context.run();
  EXPECT_EQ(seenBeforeOtherHandler, (std::vector<int>{0, 1, 2}));
}

TEST(AsyncStream, CancelledTaskEndsItsStreamWait) {
  Concurrency::Runtime runtime(2);
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  std::atomic<pid_t> waitingOn{0};
  std::optional<int> result{-1};
  auto task = Concurrency::Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    waitingOn = ConcurrencyTests::currentThreadID();
    result = co_await stream->nextAsync();
  });
  // The thread that ran up to the wait goes back to its event loop only once the task parked.
  ASSERT_TRUE(eventually([&] { return waitingOn.load() != 0 && ConcurrencyTests::threadIsWaiting(waitingOn.load()); }));
  task.cancel();
  ASSERT_TRUE(task.waitUntil(std::chrono::steady_clock::now() + ConcurrencyTests::hangTimeout));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_FALSE(stream->isTerminated());  // the stream is left to its owner
  EXPECT_TRUE(stream->yield(1));
}

TEST(AsyncStream, CancelledConsumerLeavesBufferedElements) {
  Concurrency::Runtime runtime(2);
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  stream->yield(1);
  std::optional<int> result{-1};
  auto task = Concurrency::Task::spawn(runtime.executor(), [&](Concurrency::Task self) -> asio::awaitable<void> {
    self.cancel();
    result = co_await stream->nextAsync();
  });
  task.wait();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(stream->tryNext(), 1);
}

TEST(AsyncStream, CancellationSlotEndsAWait) {
  asio::io_context context;
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  asio::cancellation_signal signal;
  std::optional<std::optional<int>> result;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        result = co_await stream->nextAsync();
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  context.poll();  // runs until the consumer parks
  EXPECT_FALSE(result.has_value());
  signal.emit(asio::cancellation_type::terminal);
  context.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
}

TEST(AsyncStream, FinishWakesAParkedCoroutine) {
  asio::io_context context;
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  std::optional<std::optional<int>> result;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { result = co_await stream->nextAsync(); }, asio::detached);
  context.poll();
  std::thread finisher([&] { stream->finish(); });
  context.run();  // the parked wait keeps the context running until finish() wakes it
  finisher.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
}

// An element whose move fails on demand, as a full memory would make the buffer's growth fail.
struct FailingMove {
  int value = 0;
  bool failOnMove = false;
  FailingMove(int v, bool fail) : value(v), failOnMove(fail) {}
  FailingMove(const FailingMove&) = default;
  FailingMove(FailingMove&& other) : value(other.value), failOnMove(other.failOnMove) {
    if (failOnMove) throw std::bad_alloc();
  }
};

TEST(AsyncStream, YieldAllThatFailsPartWayStillWakesTheConsumerForWhatItAdded) {
  asio::io_context context;
  auto stream = AsyncStream<FailingMove>::make(Buffering::unbounded);
  std::optional<std::optional<FailingMove>> taken;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { taken.emplace(co_await stream->nextAsync()); }, asio::detached);
  context.poll();  // parked
  std::vector<FailingMove> values{FailingMove(1, false), FailingMove(2, true), FailingMove(3, false)};
  EXPECT_THROW(stream->yieldAll(values), std::bad_alloc);
  context.poll();
  ASSERT_TRUE(taken.has_value()) << "the consumer was not woken for what was added";
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->value, 1);
  EXPECT_EQ(stream->bufferedCount(), 0u);
}

TEST(AsyncStream, ContextDestroyedWhileAConsumerWaitsReleasesEverything) {
  std::atomic<int> calls{0};
  std::weak_ptr<AsyncStream<int>> weak;
  {
    asio::io_context context;
    auto stream = AsyncStream<int>::make(Buffering::unbounded, 0, [&](bool cancelled) {
      EXPECT_TRUE(cancelled);
      ++calls;
    });
    weak = stream;
    asio::co_spawn(
        context,
        [stream]() -> asio::awaitable<void> {
          auto value = co_await stream->nextAsync();
          ADD_FAILURE() << "a waiter of a destroyed context must not resume";
          (void)value;
        },
        asio::detached);
    context.poll();
  }
  // The parked coroutine (which held the stream) was destroyed with its context.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(calls.load(), 1);
}

TEST(AsyncStream, ManyProducersOneCoroutineConsumerUnderNewest) {
  Concurrency::Runtime runtime(3);
  auto stream = AsyncStream<int>::make(Buffering::newest, 16);
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) stream->yield(i);
    });
  }
  std::thread closer([&] {
    for (auto& producer : producers) producer.join();
    stream->finish();
  });
  const int received = runBlocking(runtime.makeStrand(), [&]() -> asio::awaitable<int> {
    int count = 0;
    while (co_await stream->nextAsync()) ++count;
    co_return count;
  });
  closer.join();
  EXPECT_GT(received, 0);
  EXPECT_LE(received, 9000);
  EXPECT_TRUE(stream->isFinished());
}

}  // namespace
