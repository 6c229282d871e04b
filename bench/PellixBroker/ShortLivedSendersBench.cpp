// What short-lived senders leave behind: 100,000 clients each connect, say hello, open vcan0,
// start, send one frame and leave (as a shell loop of `pellixctl send` does), while one
// long-lived PellixProxyChannel has vcan0 started and keeps reading. Prints how much the broker
// and the subscriber grew over the run, each in its own process: the heap in use (mallinfo2's
// allocated bytes, which is what a table that keeps every sender grows) and, beside it, the
// resident size. Measures only; asserts nothing.
// Usage: PellixBrokerShortLivedSendersBench [senders] [sender threads]

#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchBroker.h"
#include "Concurrency/Runtime.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/PellixSocketServer.h"
#include "PellixClient/PellixProxyChannel.h"
#include "PellixProtocol/Framing.h"
#include "PellixProtocol/PellixConstants.h"

namespace {

using PellixProtocol::PellixFraming;
using PellixProtocol::PellixMessage;

constexpr std::uint64_t kVcan0 = PellixBroker::Broker::virtualHandleBase;
// Senders before the first reading, so that pools, caches and buffers are in use already.
constexpr long kWarmUpSenders = 1000;

// One figure of a process: heap bytes in use and resident KiB.
struct Footprint {
  long long heapBytes = 0;
  long long residentKiB = 0;
};

Footprint footprint() {
  const struct mallinfo2 info = ::mallinfo2();
  return {static_cast<long long>(info.uordblks + info.hblkhd),
          static_cast<long long>(BenchBroker::statusKiB("VmRSS:"))};
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The subscriber's process: opens vcan0 once `commands` says the broker is up, reads every event,
// and for each number it is sent (a count of frames) waits until it has read that many and
// answers with its footprint. Ends when `commands` closes, or without answering when the frames
// do not all come.
int runSubscriber(const std::string& path, int commands, int answers) {
  long long ready = 0;
  if (!readAll(commands, &ready, sizeof ready)) return 1;
  CANCore::CANDeviceInfo vcan0;
  vcan0.name = "vcan0";
  vcan0.handle = kVcan0;
  auto channel = PellixClient::openChannel(vcan0, path, false, false);
  try {
    channel->start();
  } catch (const CANCore::CANException& error) {
    std::fprintf(stderr, "subscriber: %s\n", error.what());
    return 1;
  }
  std::atomic<long long> frames{0};
  std::jthread reader([&frames, events = channel->events()](std::stop_token stop) {
    while (auto event = events->next(stop)) {
      if (std::holds_alternative<CANCore::CANFrame>(*event)) frames.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const Footprint started{};
  if (!writeAll(answers, &started, sizeof started)) return 1;
  long long expected = 0;
  while (readAll(commands, &expected, sizeof expected)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (frames.load(std::memory_order_relaxed) < expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long long got = frames.load(std::memory_order_relaxed);
    if (got < expected) {  // cut off, or lost events: no figure to give
      std::fprintf(stderr, "subscriber: read %lld of %lld frames\n", got, expected);
      break;
    }
    const Footprint now = footprint();
    if (!writeAll(answers, &now, sizeof now)) break;
  }
  channel->close();
  reader.request_stop();
  return 0;
}

// One short-lived sender: everything at once, then read until the broker has let it go.
void sendOnce(const std::string& path, const std::vector<std::uint8_t>& script) {
  const int fd = BenchBroker::connectTo(path);
  if (fd < 0) return;
  if (writeAll(fd, script.data(), script.size())) {
    ::shutdown(fd, SHUT_WR);
    std::uint8_t buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  }
  ::close(fd);
}

void runSenders(const std::string& path, long count, int threads) {
  std::vector<std::uint8_t> script;
  CANCore::CANFrame frame(0x123);
  frame.data = CANCore::CANPayload{0x00};
  PellixFraming::appendFrame(PellixMessage::Hello{PellixProtocol::PellixConstants::protocolVersion.wire(), "pellixctl"},
                             script);
  PellixFraming::appendFrame(PellixMessage::OpenChannel{kVcan0, true}, script);
  PellixFraming::appendFrame(PellixMessage::Start{}, script);
  PellixFraming::appendFrame(PellixMessage::Send{frame, {}}, script);
  PellixFraming::appendFrame(PellixMessage::Close{}, script);
  std::atomic<long> next{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (next.fetch_add(1) < count) sendOnce(path, script);
    });
  }
}

double kib(long long bytes) { return static_cast<double>(bytes) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const long senders = argc > 1 ? std::atol(argv[1]) : 100000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  std::signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/pellix-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string path = dir + "/pellix.sock";

  // The subscriber gets its own process (made before this one starts any thread), so that each
  // side's figures are its own.
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::_exit(runSubscriber(path, toChild[0], fromChild[1]));
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  const auto askSubscriber = [&](long long frames, Footprint& answer) {
    return writeAll(toChild[1], &frames, sizeof frames) && readAll(fromChild[0], &answer, sizeof answer);
  };

  int status = 0;
  {
    Concurrency::Runtime runtime;
    auto broker = PellixBroker::Broker::make(BenchBroker::configuration(), runtime.executor());
    broker->wait(broker->start());
    PellixBroker::PellixSocketServer server(path, broker);
    server.start();
    // Until only the subscriber's connection is left.
    const auto settle = [&] {
      while (server.connectionCount() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };

    Footprint subscriberBefore, subscriberAfter;
    if (!askSubscriber(0, subscriberBefore)) {  // opens vcan0 and answers once started
      std::fprintf(stderr, "the subscriber did not start\n");
      status = 1;
    } else {
      runSenders(path, kWarmUpSenders, threads);
      settle();
      const Footprint brokerBefore = footprint();
      const bool before = askSubscriber(kWarmUpSenders, subscriberBefore);

      const auto started = std::chrono::steady_clock::now();
      runSenders(path, senders, threads);
      settle();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const Footprint brokerAfter = footprint();
      const bool after = before && askSubscriber(kWarmUpSenders + senders, subscriberAfter);
      if (!after) {
        std::fprintf(stderr, "the subscriber did not answer\n");
        status = 1;
      } else {
        const auto verdict = [](long long growth) { return growth < 1024 * 1024 ? "within" : "outside"; };
        std::printf("%ld short-lived senders in %.1f s beside one subscriber of vcan0:\n", senders, seconds);
        const auto report = [&](const char* side, long long growth, long long residentGrowth) {
          std::printf("  %-11s heap in use %+.0f KiB (%.1f bytes per sender; %s the 1 MiB goal), resident %+lld KiB\n",
                      side, kib(growth), static_cast<double>(growth) / static_cast<double>(senders), verdict(growth),
                      residentGrowth);
        };
        report("broker:", brokerAfter.heapBytes - brokerBefore.heapBytes,
               brokerAfter.residentKiB - brokerBefore.residentKiB);
        report("subscriber:", subscriberAfter.heapBytes - subscriberBefore.heapBytes,
               subscriberAfter.residentKiB - subscriberBefore.residentKiB);
        std::fflush(stdout);
      }
    }
    ::close(toChild[1]);  // the subscriber closes its channel and ends
    int childStatus = 0;
    ::waitpid(child, &childStatus, 0);
    ::close(fromChild[0]);
    server.stop();
    broker->wait(broker->stop());
    runtime.drain(std::chrono::seconds(5));
  }
  std::filesystem::remove_all(dir);
  return status;
}
