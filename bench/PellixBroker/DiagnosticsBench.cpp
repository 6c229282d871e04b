// What one snapshot and one diagnostics record cost on a busy broker: 32 buses (24 adapters that
// report statistics and bit timing, 8 virtual buses) with 16 clients attached and started.
// Measures only; asserts nothing.

// g++ 12 reports a mismatched new/delete for Asio's coroutine frames at some optimisation levels
// (a known false positive of its coroutine lowering; see PellixBroker/BrokerInternal.h).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CANCore/CANChannel.h"
#include "Concurrency/AsyncStream.h"
#include "Concurrency/Runtime.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BusDiagnostics.h"

using namespace PellixBroker;

namespace {

// Fakes the hardware side of a broker with a monitor and channels that answer from constants, so
// that the timings show the broker's own work. The first call of busy() builds one BusyBroker,
// which the benchmarks then share: its constructor starts the broker, waits for the adapters to
// open and only then attaches the clients. The broker benchmarks block on one broker task per
// iteration, while the last one fetches a record beforehand and times only that record's methods.
constexpr int adapterCount = 24;
constexpr int virtualCount = 8;
constexpr int clientCount = 16;

/// An adapter that is always healthy and answers at once.
class QuietChannel final : public CANCore::CANChannel {
 public:
  QuietChannel() : stream_(Concurrency::AsyncStream<CANCore::CANEvent>::make(Concurrency::Buffering::newest, 1024)) {}
  ~QuietChannel() override { stream_->finish(); }
  CANCore::CANChannelCapabilities capabilities() const override {
    return CANCore::CANChannelCapabilities(true, false, {CANCore::CANMode::normal, CANCore::CANMode::listenOnly},
                                           CANCore::CANFilterSupport::software, true);
  }
  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> events() override { return stream_; }
  void start(const CANCore::CANBitrate&, CANCore::CANMode) override {}
  void stop() override {}
  void send(const CANCore::CANFrame&, CANCore::CANSendOptions) override {}
  std::optional<CANCore::CANBitTiming> bitTiming() override { return CANCore::CANBitTiming{{80'000'000, 10, 13, 2, 1}}; }
  std::optional<CANCore::CANChannelStats> statistics() override {
    CANCore::CANChannelStats stats;
    stats.rxFrames = 123456;
    stats.rxFramesPerSecond = 812;
    stats.busLoad = CANCore::CANBusLoad{0.31, 155000, CANCore::CANBusLoadSource::estimated};
    stats.busState = CANCore::CANBusState::active;
    stats.rxErrors = 0;
    stats.txErrors = 0;
    return stats;
  }
  void close() override { stream_->finish(); }

 private:
  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> stream_;
};

class Adapters final : public CANCore::CANMonitor {
 public:
  Adapters() : stream_(Concurrency::AsyncStream<CANCore::CANDeviceEvent>::make(Concurrency::Buffering::unbounded)) {}
  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> events() override { return stream_; }
  // Announces the adapters in one go, as cnbl1400 to cnbl1423 with consecutive handles. The stream
  // is unbounded, so no event is dropped however late the broker begins to read.
  void start() override {
    for (int i = 0; i < adapterCount; ++i) {
      CANCore::CANDeviceInfo info;
      info.name = "cnbl" + std::to_string(1400 + i);
      info.model = "Bench Adapter";
      info.handle = 0x100000000ULL + static_cast<std::uint64_t>(i);
      info.capabilities = CANCore::CANChannelCapabilities(true, false, {CANCore::CANMode::normal, CANCore::CANMode::listenOnly},
                                                          CANCore::CANFilterSupport::software, true);
      stream_->yield(CANCore::CANDeviceEvent::connected(info));
    }
  }
  void stop() override { stream_->finish(); }

 private:
  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> stream_;
};

class Client final : public PellixClientEndpoint {
 public:
  explicit Client(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const override { return id_; }
  // Costs one atomic increment per message, which keeps the client's share of the load small.
  // Relaxed order is enough because no other data is published through the counter.
  void deliver(const PellixProtocol::PellixMessage&) override { delivered_.fetch_add(1, std::memory_order_relaxed); }
  // Gives the 16 ids only five names: 1000, 1005, 1010 and 1015 are all "bench0".
  std::string clientName() const override { return "bench" + std::to_string(id_ % 5); }

 private:
  const std::uint64_t id_;
  std::atomic<std::uint64_t> delivered_{0};
};

/// The broker under measurement, built once for every benchmark.
struct BusyBroker {
  BusyBroker() {
    BrokerConfiguration config;
    config.channelFactory = [](const CANCore::CANDeviceInfo&) { return std::make_shared<QuietChannel>(); };
    config.monitorFactory = [] { return std::make_shared<Adapters>(); };
    // Drops any default buses, because the wait below needs an exact row count and would not end
    // with an extra one.
    config.virtualBuses.clear();
    for (int i = 0; i < virtualCount; ++i) config.virtualBuses.push_back("vcan" + std::to_string(i));
    config.log = [](const std::string&) {};
    broker = Broker::make(config, runtime.executor());
    broker->wait(broker->start());
    // Wait until every adapter is open.
    for (;;) {
      auto rows = broker->wait(broker->snapshot());
      int open = 0;
      for (const auto& row : rows) open += row.onBus ? 1 : 0;
      // Both counts must match exactly, and there is no timeout. The sum covers the virtual rows
      // too, so it relies on those being off bus while no client has opened them.
      if (static_cast<int>(rows.size()) == adapterCount + virtualCount && open == adapterCount) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto rows = broker->wait(broker->snapshot());
    for (int i = 0; i < clientCount; ++i) {
      auto client = std::make_shared<Client>(1000 + static_cast<std::uint64_t>(i));
      // Every other client on an adapter, the rest on virtual buses, some buses shared.
      const auto& row = rows[static_cast<std::size_t>((i * 3) % static_cast<int>(rows.size()))];
      // The index (i * 3) % 32 runs 0, 3, ... 30 for clients 0 to 10, then 1, 4, 7, 10, 13 for
      // clients 11 to 15. The channel is opened before the start, which names only the client.
      broker->wait(broker->openChannel(row.handle, client, false));
      broker->wait(broker->start(client));
      clients.push_back(client);
    }
    // Must equal a name made in Adapters::start, here the one for i = 0.
    diagnosed = "cnbl1400";
  }
  // The order matters: the stop task runs on the runtime's executor, so the runtime may stop only
  // after that wait has returned and the broker reference is gone.
  ~BusyBroker() {
    broker->wait(broker->stop());
    broker.reset();
    runtime.stop();
  }

  // Declared first so that it exists before the broker that uses its executor, and is destroyed
  // after the other members.
  Concurrency::Runtime runtime{3, "bench.rt"};
  std::shared_ptr<Broker> broker;
  std::vector<std::shared_ptr<Client>> clients;
  std::string diagnosed;
};

// The static is built on the first call. Each benchmark calls this ahead of its timed loop, so the
// set-up is not measured.
BusyBroker& busy() {
  static BusyBroker instance;
  return instance;
}

void BM_Snapshot32Buses16Clients(benchmark::State& state) {
  auto& b = busy();
  for (auto _ : state) benchmark::DoNotOptimize(b.broker->wait(b.broker->snapshot()));
  state.SetItemsProcessed(state.iterations());
}
// Wall time is the useful figure here, since the work runs on the runtime's threads while the
// benchmark's own thread mostly waits.
BENCHMARK(BM_Snapshot32Buses16Clients)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DiagnosticsOfAnAdapter(benchmark::State& state) {
  auto& b = busy();
  for (auto _ : state) benchmark::DoNotOptimize(b.broker->wait(b.broker->diagnostics(b.diagnosed)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiagnosticsOfAnAdapter)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DiagnosticsOfAVirtualBus(benchmark::State& state) {
  auto& b = busy();
  for (auto _ : state) benchmark::DoNotOptimize(b.broker->wait(b.broker->diagnostics("vcan0")));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiagnosticsOfAVirtualBus)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The record's own work, without the broker: its nine checks and its text report.
void BM_ChecksAndReport(benchmark::State& state) {
  auto& b = busy();
  // Dereferenced without a check, so the diagnosed name has to be a bus the broker knows.
  const auto record = *b.broker->wait(b.broker->diagnostics(b.diagnosed));
  for (auto _ : state) {
    benchmark::DoNotOptimize(record.checks());
    benchmark::DoNotOptimize(record.textReport(1.75e9));
  }
  state.SetItemsProcessed(state.iterations());
}
// Keeps the default CPU time, as this loop does its work on the calling thread. One item is a
// checks() and a textReport() together.
BENCHMARK(BM_ChecksAndReport)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
