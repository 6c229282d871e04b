// Throughput of AsyncStream: yield + take on one thread, across threads to a blocking consumer,
// and to a coroutine consumer (which takes buffered elements without suspending).

#include "Concurrency/AsyncStream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using Concurrency::AsyncStream;
using Concurrency::Buffering;

void BM_YieldThenTake(benchmark::State& state) {
  auto stream = AsyncStream<int>::make(Buffering::unbounded);
  int sum = 0;
  for (auto _ : state) {
    stream->yield(1);
    // Dereferencing without a check relies on the yield just before it: on this single thread
    // nothing else can take that element.
    sum += *stream->tryNext();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YieldThenTake);

void BM_ProducerToBlockingConsumer(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // A new stream for each iteration, because the producer finishes it; thread start and join are
    // therefore timed too.
    auto stream = AsyncStream<int>::make(Buffering::unbounded);
    std::thread producer([&] {
      for (int i = 0; i < count; ++i) stream->yield(i);
      // Ends the consumer's loop once the buffer is drained; without it next() would keep waiting
      // and the join would never be reached.
      stream->finish();
    });
    // With 100000 elements the sum is 4999950000, too large for a 32-bit int.
    long sum = 0;
    while (auto value = stream->next()) sum += *value;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// Wall-clock time, since the producer's work runs on a thread that the main thread's CPU time
// leaves out.
BENCHMARK(BM_ProducerToBlockingConsumer)->Arg(100000)->UseRealTime();

void BM_ProducerToCoroutineConsumer(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context context;
    auto stream = AsyncStream<int>::make(Buffering::unbounded);
    long sum = 0;
    // Only queued here; the coroutine first runs inside context.run(), on this thread.
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          while (auto value = co_await stream->nextAsync()) sum += *value;
        },
        asio::detached);
    std::thread producer([&] {
      for (int i = 0; i < count; ++i) stream->yield(i);
      stream->finish();
    });
    // Returns when the coroutine has ended, so sum is complete afterwards.
    context.run();
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ProducerToCoroutineConsumer)->Arg(100000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
