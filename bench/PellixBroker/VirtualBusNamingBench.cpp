// What adding an unnamed virtual bus costs beside 20,000 others: the broker names it "vcanN" with
// the first free N, on its strand, while every other client waits. Measures only; asserts nothing.

// g++ 12 reports a mismatched new/delete for Asio's coroutine frames at some optimisation levels
// (a known false positive of its coroutine lowering; see PellixBroker/BrokerInternal.h).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BenchBroker.h"
#include "Concurrency/Runtime.h"
#include "PellixBroker/Broker.h"

using namespace PellixBroker;

namespace {

constexpr int busCount = 20000;

/// vcan0 ... vcan19999, built once for every benchmark.
struct CrowdedBroker {
  CrowdedBroker() {
    auto config = BenchBroker::configuration();
    config.virtualBuses.clear();
    config.log = [](const std::string&) {};
    broker = Broker::make(config, runtime.executor());
    broker->wait(broker->start());
    for (int i = 0; i < busCount; ++i) broker->wait(broker->addVirtualBus("vcan" + std::to_string(i)));
  }
  ~CrowdedBroker() {
    broker->wait(broker->stop());
    broker.reset();
    runtime.stop();
  }

  Concurrency::Runtime runtime{2, "bench.rt"};
  std::shared_ptr<Broker> broker;
};

CrowdedBroker& crowded() {
  static CrowdedBroker instance;
  return instance;
}

// The name after the last: vcan20000, added and removed again.
void BM_UnnamedAddAfter20000(benchmark::State& state) {
  auto& b = crowded();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.broker->wait(b.broker->addVirtualBus("")));
    b.broker->wait(b.broker->removeVirtualBus("vcan" + std::to_string(busCount)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnnamedAddAfter20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The worst case: vcan0 removed and added again by name, so that the search for the first free
// name starts from the bottom and passes all 20,000.
void BM_UnnamedAddSearchingPast20000(benchmark::State& state) {
  auto& b = crowded();
  for (auto _ : state) {
    b.broker->wait(b.broker->removeVirtualBus("vcan0"));
    b.broker->wait(b.broker->addVirtualBus("vcan0"));
    benchmark::DoNotOptimize(b.broker->wait(b.broker->addVirtualBus("")));
    b.broker->wait(b.broker->removeVirtualBus("vcan" + std::to_string(busCount)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnnamedAddSearchingPast20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
