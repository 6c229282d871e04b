#pragma once
// A real broker served on a real Unix-domain socket in a temporary directory, for tests that talk
// to it with raw clients.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/AsyncStream.h"
#include "Concurrency/Runtime.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerConfiguration.h"
#include "PellixBroker/PellixSocketServer.h"
#include "RawClient.h"
#include "TestSupport/Polling.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Threads.h"

namespace PellixBroker::ServerTesting {

using namespace std::chrono_literals;
using PellixProtocol::PellixMessage;
using PellixTest::RawClient;

using PellixTesting::TempDir;

/// Sockets this process has open. Other descriptors are left out: the runtime's event loop
/// creates its epoll, eventfd and timerfd descriptors lazily, at a moment of its own choosing.
inline std::vector<std::string> openSockets() {
  std::vector<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:")) sockets.push_back(entry.path().filename().string() + " -> " + target);
  }
  return sockets;
}

/// Threads of this process, leaving out the shared offload pool, which grows under load and
/// lets idle threads expire on its own schedule.
inline std::size_t countThreadsOutsideOffloadPool() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "pellix.offload") ++count;
  }
  return count;
}

using PellixTesting::threadsNamed;
using PellixTesting::voluntarySwitches;
using PellixTesting::eventually;

/// A configuration without any outside world: no adapters unless `monitorFactory` is set, one
/// virtual bus "vcan0", a network that is always there, remote probes that find hosts down.
inline BrokerConfiguration quietConfiguration() {
  BrokerConfiguration configuration;
  configuration.monitorFactory = [] { return BrokerDefaults::emptyMonitor(); };
  configuration.channelFactory = [](const CANCore::CANDeviceInfo&) -> std::shared_ptr<CANCore::CANChannel> {
    throw CANCore::CANException(CANCore::CANError::deviceNotFound());
  };
  configuration.remote.networkPaths = [] {
    auto stream = Concurrency::AsyncStream<bool>::make(Concurrency::Buffering::newest, 1);
    stream->yield(true);
    return stream;
  };
  configuration.remote.hostProbe = [](std::string, std::int64_t) -> asio::awaitable<PellixCannelloni::HostProbe::Result> {
    co_return PellixCannelloni::HostProbe::Result::down("test");
  };
  configuration.remote.routeDiagnosis = [](std::string) -> asio::awaitable<PellixCannelloni::RouteDiagnosis::Finding> {
    co_return PellixCannelloni::RouteDiagnosis::Finding::noRoute();
  };
  return configuration;
}

class ServerHarness {
  // First member: built before and destroyed after everything that runs on it.
  Concurrency::Runtime runtime_{2, "pellix.test.rt"};

 public:
  explicit ServerHarness(BrokerConfiguration configuration = quietConfiguration()) {
    broker = Broker::make(std::move(configuration), runtime_.executor());
    broker->wait(broker->start());
    server = std::make_unique<PellixSocketServer>(dir.file("pellix.sock"), broker);
    server->start();
  }

  ~ServerHarness() { shutDown(); }

  void shutDown() {
    if (!broker) return;
    if (server) server->stop();
    if (stopBroker) {
      broker->wait(broker->stop());
      runtime_.drain(10s);
    }
    server.reset();
    broker.reset();
  }

  const std::string& path() const { return server->socketPath(); }

  /// The broker's runtime, and how many threads run it.
  Concurrency::Executor executor() const { return runtime_.executor(); }
  std::size_t runtimeThreads() const { return runtime_.threadCount(); }

  /// A connected client that has said hello and read the answer.
  std::unique_ptr<RawClient> client(const std::string& name, std::uint16_t version = 0x0208, int receiveBuffer = 0) {
    auto raw = std::make_unique<RawClient>(path(), receiveBuffer);
    raw->hello(version, name);
    auto ack = raw->readCase<PellixMessage::HelloAck>();
    if (!ack) throw std::runtime_error("no helloAck for " + name);
    transmitterIDs[name] = ack->transmitterID.value_or(0);
    return raw;
  }

  /// Opens a bus and starts it: busMode, then ok.
  static bool openAndStart(RawClient& client, std::uint64_t handle, bool echoesOwnSends = false) {
    client.send(PellixMessage::OpenChannel{handle, echoesOwnSends});
    if (!client.readCase<PellixMessage::BusMode>()) return false;
    client.send(PellixMessage::Start{});
    return client.readCase<PellixMessage::Ok>().has_value();
  }

  TempDir dir;
  std::shared_ptr<Broker> broker;
  std::unique_ptr<PellixSocketServer> server;
  std::map<std::string, std::uint32_t> transmitterIDs;
  /// Whether shutDown() also stops the broker, as the hosts do.
  bool stopBroker = true;
};

inline CANCore::CANFrame frame(std::uint32_t id, std::initializer_list<std::uint8_t> bytes = {0x11, 0x22}) {
  CANCore::CANFrame result(id);
  result.data = CANCore::CANPayload(bytes.begin(), bytes.end());
  return result;
}

inline constexpr std::uint64_t vcan0 = Broker::virtualHandleBase;

}  // namespace PellixBroker::ServerTesting
