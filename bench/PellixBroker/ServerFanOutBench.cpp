// Fan-out over the real socket: one sender on vcan0 and N = 1, 4, 16 receiving clients. Prints
// delivered frames per second, the broker's CPU time per delivered frame, and the latency from
// send to receipt (p50/p99) at a paced 20,000 frames/s. Measures only; asserts nothing.

#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/AsyncStream.h"
#include "Concurrency/Runtime.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/PellixSocketServer.h"
#include "PellixProtocol/Framing.h"

using PellixProtocol::PellixFrameDecoder;
using PellixProtocol::PellixFraming;
using PellixProtocol::PellixMessage;

namespace {

std::uint64_t monotonicNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

double cpuSeconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Connection {
 public:
  explicit Connection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  }
  ~Connection() { ::close(fd_); }
  void send(const PellixMessage& message) {
    auto bytes = PellixFraming::frame(message);
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send");
      at += static_cast<std::size_t>(sent);
    }
  }
  // Reads until `handle` returns false or the stream ends.
  template <class F>
  void readWhile(F&& handle) {
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
      ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (count <= 0) return;
      for (auto& message : decoder_.push(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)))) {
        if (!handle(message)) return;
      }
    }
  }
  template <class T>
  void await() {
    readWhile([](const PellixMessage& message) { return !message.is<T>(); });
  }
  void openAndStart(bool hello = true) {
    if (hello) {
      send(PellixMessage::Hello{0x0208, "bench"});
      await<PellixMessage::HelloAck>();
    }
    send(PellixMessage::OpenChannel{PellixBroker::Broker::virtualHandleBase, false});
    await<PellixMessage::BusMode>();
    send(PellixMessage::Start{});
    await<PellixMessage::Ok>();
  }

 private:
  int fd_ = -1;
  PellixFrameDecoder decoder_;
};

PellixBroker::BrokerConfiguration configuration() {
  PellixBroker::BrokerConfiguration config;
  config.monitorFactory = [] { return PellixBroker::BrokerDefaults::emptyMonitor(); };
  config.remote.networkPaths = [] {
    auto stream = Concurrency::AsyncStream<bool>::make(Concurrency::Buffering::newest, 1);
    stream->yield(true);
    return stream;
  };
  return config;
}

// A frame whose 8 data bytes are the monotonic send time in nanoseconds (little-endian).
CANCore::CANFrame stampedFrame() {
  CANCore::CANFrame frame(0x123);
  const std::uint64_t now = monotonicNanos();
  std::vector<std::uint8_t> data(8);
  for (std::size_t i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(now >> (8 * i));
  frame.data = CANCore::CANPayload(data);
  return frame;
}

std::uint64_t stampOf(const PellixMessage& message) {
  auto* event = message.get_if<PellixMessage::Event>();
  auto* frame = event ? std::get_if<CANCore::CANFrame>(&event->event) : nullptr;
  if (!frame || frame->data.size() != 8) return 0;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{frame->data[static_cast<std::size_t>(i)]} << (8 * i);
  return value;
}

struct Receiver {
  std::unique_ptr<Connection> connection;
  std::thread thread;
  std::atomic<std::uint64_t> received{0};
  std::vector<std::uint64_t> latencies;
  double cpu = 0;
};

struct Result {
  double deliveriesPerSecond = 0;
  double brokerCpuNanosPerDelivery = 0;
  double p50Micros = 0;
  double p99Micros = 0;
};

// One run with `receivers` clients: `frames` sent either as fast as the window allows
// (`ratePerSecond` 0) or paced at that rate.
Result run(const std::string& path, int receiverCount, std::uint64_t frames, double ratePerSecond) {
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < receiverCount; ++i) {
    auto receiver = std::make_unique<Receiver>();
    receiver->connection = std::make_unique<Connection>(path);
    receiver->connection->openAndStart();
    receiver->latencies.reserve(ratePerSecond > 0 ? frames : 0);
    receivers.push_back(std::move(receiver));
  }
  Connection sender(path);
  sender.openAndStart();

  for (auto& receiver : receivers) {
    Receiver* r = receiver.get();
    const bool keepLatency = ratePerSecond > 0;
    r->thread = std::thread([r, frames, keepLatency] {
      const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      r->connection->readWhile([&](const PellixMessage& message) {
        std::uint64_t stamp = stampOf(message);
        if (stamp == 0) return true;
        if (keepLatency) r->latencies.push_back(monotonicNanos() - stamp);
        auto count = r->received.fetch_add(1, std::memory_order_relaxed) + 1;
        return count < frames;
      });
      r->cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    });
  }

  const double processCpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double senderCpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const auto start = std::chrono::steady_clock::now();
  constexpr std::uint64_t kWindow = 20000;  // frames in flight at most: far below the 4 MiB bound
  for (std::uint64_t i = 0; i < frames; ++i) {
    if (ratePerSecond > 0) {
      auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(i) / ratePerSecond));
      while (std::chrono::steady_clock::now() < due) {
      }
    } else {
      for (;;) {
        std::uint64_t slowest = frames;
        for (auto& receiver : receivers) slowest = std::min<std::uint64_t>(slowest, receiver->received.load(std::memory_order_relaxed));
        if (i < slowest + kWindow) break;
        std::this_thread::yield();
      }
    }
    sender.send(PellixMessage::Send{stampedFrame(), {}});
  }
  const double senderCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - senderCpuStart;
  for (auto& receiver : receivers) receiver->thread.join();
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double clientCpu = senderCpu;
  for (auto& receiver : receivers) clientCpu += receiver->cpu;
  const double brokerCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCpuStart - clientCpu;

  Result result;
  const double deliveries = static_cast<double>(frames) * receiverCount;
  result.deliveriesPerSecond = deliveries / elapsed;
  result.brokerCpuNanosPerDelivery = brokerCpu * 1e9 / deliveries;
  std::vector<std::uint64_t> all;
  for (auto& receiver : receivers) all.insert(all.end(), receiver->latencies.begin(), receiver->latencies.end());
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    result.p50Micros = static_cast<double>(all[all.size() / 2]) / 1000.0;
    result.p99Micros = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]) / 1000.0;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t throughputFrames = 200000;
  if (argc > 1) throughputFrames = std::strtoull(argv[1], nullptr, 10);
  char pattern[] = "/tmp/pellix-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  int status = 0;
  {
    Concurrency::Runtime runtime;
    auto broker = PellixBroker::Broker::make(configuration(), runtime.executor());
    broker->wait(broker->start());
    PellixBroker::PellixSocketServer server(dir + "/pellix.sock", broker);
    server.start();
    std::printf("fan-out over the socket: one sender on vcan0, N receivers (%u runtime threads, %u cores)\n",
                static_cast<unsigned>(runtime.threadCount()), std::thread::hardware_concurrency());
    std::printf("%4s %14s %18s %16s %16s\n", "N", "deliveries/s", "broker ns/deliv", "p50 us @20k/s", "p99 us @20k/s");
    for (int receivers : {1, 4, 16}) {
      auto throughput = run(server.socketPath(), receivers, throughputFrames, 0);
      auto latency = run(server.socketPath(), receivers, 40000, 20000.0);
      std::printf("%4d %14.0f %18.0f %16.1f %16.1f\n", receivers, throughput.deliveriesPerSecond,
                  throughput.brokerCpuNanosPerDelivery, latency.p50Micros, latency.p99Micros);
      std::fflush(stdout);
    }
    server.stop();
    broker->wait(broker->stop());
    runtime.drain(std::chrono::seconds(5));
  }
  std::filesystem::remove_all(dir);
  return status;
}
