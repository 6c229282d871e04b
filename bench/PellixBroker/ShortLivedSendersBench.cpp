// What short-lived senders leave behind: 100,000 clients each connect, say hello, open vcan0,
// start, send one frame and leave (as a shell loop of `pellixctl send` does), while one
// long-lived PellixProxyChannel has vcan0 started and keeps reading. Prints how much the broker
// and the subscriber grew over the run, each in its own process, after a warm-up that fills their
// tables of transmitters: the heap in use (mallinfo2's allocated bytes, which is what a table that
// keeps every sender grows) and, beside it, the resident size. Measures only; asserts nothing.
// Exits with 1, saying why, when the subscriber does not answer or connections of senders that
// left do not end.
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
// Senders before the first reading: more than the subscriber keeps transmitters (the broker keeps
// fewer for it), so that both tables are full already and, with pools, caches and buffers in use,
// what the run adds is steady-state growth.
constexpr long kWarmUpSenders = static_cast<long>(PellixClient::PellixProxyChannel::transmitterLimit) + 1000;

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

// The subscriber's process: opens vcan0 once `control` says the broker is up, reads every event,
// and for each number it is sent (a count of frames) waits until it has read that many and
// answers with its footprint. Ends when `control` closes, or without answering when the frames
// do not all come.
int runSubscriber(const std::string& path, int control) {
  using BenchBroker::readAll;
  using BenchBroker::writeAll;
  long long ready = 0;
  if (!readAll(control, &ready, sizeof ready)) return 1;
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
  if (!writeAll(control, &started, sizeof started)) return 1;
  long long expected = 0;
  while (readAll(control, &expected, sizeof expected)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (frames.load(std::memory_order_relaxed) < expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long long got = frames.load(std::memory_order_relaxed);
    if (got < expected) {  // cut off, or lost events: no figure to give
      std::fprintf(stderr, "subscriber: read %lld of %lld frames\n", got, expected);
      break;
    }
    const Footprint now = footprint();
    if (!writeAll(control, &now, sizeof now)) break;
  }
  channel->close();
  reader.request_stop();
  return 0;
}

// One short-lived sender: everything at once, then read until the broker has let it go.
void sendOnce(const std::string& path, const std::vector<std::uint8_t>& script) {
  const int fd = BenchBroker::connectTo(path);
  if (fd < 0) return;
  if (BenchBroker::writeAll(fd, script.data(), script.size())) {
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

// Tells the subscriber at the other end of `control` how many frames to wait for; its answer is
// its footprint once it has read them.
bool askSubscriber(int control, long long frames, Footprint& answer) {
  return BenchBroker::writeAll(control, &frames, sizeof frames) && BenchBroker::readAll(control, &answer, sizeof answer);
}

// Runs the warm-up and then `senders` short-lived senders on `server`'s broker beside the
// subscriber at the other end of `control`, and prints what each side grew. 1, having said why on
// stderr, when the subscriber did not answer or connections of senders that left did not end.
int measure(const PellixBroker::PellixSocketServer& server, int control, long senders, int threads) {
  const std::string& path = server.socketPath();
  // Until only the subscriber's connection is left.
  const auto settle = [&server] { return BenchBroker::settle(server, 1); };
  Footprint subscriberBefore, subscriberAfter;
  if (!askSubscriber(control, 0, subscriberBefore)) {  // opens vcan0 and answers once started
    std::fprintf(stderr, "the subscriber did not start\n");
    return 1;
  }
  runSenders(path, kWarmUpSenders, threads);
  if (!settle()) return 1;
  const Footprint brokerBefore = footprint();
  if (!askSubscriber(control, kWarmUpSenders, subscriberBefore)) {
    std::fprintf(stderr, "the subscriber did not answer after the warm-up\n");
    return 1;
  }

  const auto started = std::chrono::steady_clock::now();
  runSenders(path, senders, threads);
  if (!settle()) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Footprint brokerAfter = footprint();
  if (!askSubscriber(control, kWarmUpSenders + senders, subscriberAfter)) {
    std::fprintf(stderr, "the subscriber did not answer\n");
    return 1;
  }

  const auto verdict = [](long long growth) { return growth < 1024 * 1024 ? "within" : "outside"; };
  std::printf("%ld short-lived senders in %.1f s beside one subscriber of vcan0:\n", senders, seconds);
  const auto report = [&](const char* side, long long growth, long long residentGrowth) {
    std::printf("  %-11s heap in use %+.0f KiB (%.1f bytes per sender; %s the 1 MiB goal), resident %+lld KiB\n", side,
                kib(growth), static_cast<double>(growth) / static_cast<double>(senders), verdict(growth),
                residentGrowth);
  };
  report("broker:", brokerAfter.heapBytes - brokerBefore.heapBytes, brokerAfter.residentKiB - brokerBefore.residentKiB);
  report("subscriber:", subscriberAfter.heapBytes - subscriberBefore.heapBytes,
         subscriberAfter.residentKiB - subscriberBefore.residentKiB);
  std::fflush(stdout);
  return 0;
}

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
  // side's figures are its own; `control` connects the two.
  int control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(control[0]);
    ::_exit(runSubscriber(path, control[1]));
  }
  ::close(control[1]);

  int status = 0;
  {
    Concurrency::Runtime runtime;
    auto broker = PellixBroker::Broker::make(BenchBroker::configuration(), runtime.executor());
    broker->wait(broker->start());
    PellixBroker::PellixSocketServer server(path, broker);
    server.start();
    status = measure(server, control[0], senders, threads);
    ::close(control[0]);  // the subscriber closes its channel and ends
    int childStatus = 0;
    ::waitpid(child, &childStatus, 0);
    server.stop();
    broker->wait(broker->stop());
    runtime.drain(std::chrono::seconds(5));
  }
  std::filesystem::remove_all(dir);
  return status;
}
