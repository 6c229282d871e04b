// How many frames one PellixProxyChannel can send to the broker on vcan0 and receive back (its
// own sends echoed), through a real socket server in this process.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "PellixBroker/Broker.h"
#include "PellixBroker/PellixSocketServer.h"
#include "PellixClient/PellixProxyChannel.h"

namespace {

// Every benchmark run gets its own broker and socket server in a new temporary directory, built
// and torn down outside the timed loop. A channel opened on that socket sends a batch, then reads
// until the whole batch has come back, so one iteration is a full round trip. The broker starts
// before the server that uses it, and teardown goes in reverse.
struct BrokerOnSocket {
  BrokerOnSocket() {
    char pattern[] = "/tmp/pellix-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    path = dir + "/pellix.sock";
    broker = PellixBroker::Broker::make(PellixBroker::BrokerConfiguration{});
    broker->wait(broker->start());
    server = std::make_unique<PellixBroker::PellixSocketServer>(path, broker);
    server->start();
  }
  ~BrokerOnSocket() {
    server->stop();
    broker->wait(broker->stop());
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
  std::string path;
  std::shared_ptr<PellixBroker::Broker> broker;
  std::unique_ptr<PellixBroker::PellixSocketServer> server;
};

void SendAndReceiveOwnEchoes(benchmark::State& state) {
  BrokerOnSocket world;
  CANCore::CANDeviceInfo vcan0;
  vcan0.name = "vcan0";
  vcan0.handle = PellixBroker::Broker::virtualHandleBase;
  auto channel = PellixClient::openChannel(vcan0, world.path, false, true);
  channel->start();
  auto events = channel->events();
  const auto batch = static_cast<int>(state.range(0));
  const CANCore::CANFrame frame(0x123, false, false, false, false, false,
                                CANCore::CANPayload({1, 2, 3, 4, 5, 6, 7, 8}));
  std::int64_t echoed = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) channel->send(frame);
    // Other kinds of event are read but not counted, so a batch of 64 ends at the 64th frame.
    for (int received = 0; received < batch;) {
      // The deadline is renewed for each event: 10 seconds limits one wait, not the batch.
      auto event = events->next(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      if (!event) {
        state.SkipWithError("echo missing");
        return;
      }
      if (std::holds_alternative<CANCore::CANFrame>(*event)) ++received;
    }
    echoed += batch;
  }
  state.SetItemsProcessed(echoed);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(echoed), benchmark::Counter::kIsRate);
  channel->close();
}

}  // namespace

// Wall time counts here, since the sending thread sleeps while other threads do the work.
BENCHMARK(SendAndReceiveOwnEchoes)->Arg(1)->Arg(64)->Arg(512)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
