// A hostile client load on a running broker, for scripts/oom-repro: one of
//   churn     connect, hello, open vcan0, start, leave; again and again
//   flood     frames on vcan0 flat out, reading nothing
//   stalled   open vcan0 and never read (its output piles up until the broker drops it); again
//   requests  requests flat out, never reading an answer; again when dropped
// for `seconds`, on the broker at `socket`. Prints what it did. Measures nothing.
// Usage: PellixBrokerHostileLoad <churn|flood|stalled|requests> <socket> <seconds>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchBroker.h"
#include "PellixBroker/Broker.h"
#include "PellixProtocol/Framing.h"

namespace {

using PellixProtocol::PellixFraming;
using PellixProtocol::PellixMessage;

constexpr std::uint64_t kVcan0 = PellixBroker::Broker::virtualHandleBase;

// Writes all of `bytes`, waiting at most 200 ms for room at a time; false when the broker took
// none of it for that long or closed.
bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  return BenchBroker::writeAll(fd, bytes.data(), bytes.size(), std::chrono::milliseconds(200));
}

// Reads and drops whatever is there for up to `milliseconds`.
void drain(int fd, int milliseconds) {
  std::uint8_t buffer[4096];
  pollfd entry{fd, POLLIN, 0};
  while (::poll(&entry, 1, milliseconds) > 0) {
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

std::vector<std::uint8_t> framed(std::initializer_list<PellixMessage> messages) {
  std::vector<std::uint8_t> out;
  for (const auto& message : messages) PellixFraming::appendFrame(message, out);
  return out;
}

CANCore::CANFrame frame(std::uint32_t id) {
  CANCore::CANFrame result(id & 0x7FF);
  result.data = CANCore::CANPayload{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    std::printf("drives a running broker: see scripts/oom-repro\n");  // nothing to do alone
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <churn|flood|stalled|requests> <socket> <seconds>\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argv[1];
  const std::string path = argv[2];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  const auto hello = framed({PellixMessage::Hello{0x0208, "hostile " + mode}});
  const auto open = framed({PellixMessage::OpenChannel{kVcan0, false}, PellixMessage::Start{}});
  std::vector<std::uint8_t> frames;
  for (std::uint32_t i = 0; i < 512; ++i) PellixFraming::appendFrame(PellixMessage::Send{frame(i), {}}, frames);
  std::vector<std::uint8_t> requests;
  for (int i = 0; i < 512; ++i) {
    PellixFraming::appendFrame(i % 2 == 0 ? PellixMessage(PellixMessage::ListBusStatus{})
                                          : PellixMessage(PellixMessage::ListVirtualBuses{}),
                               requests);
  }
  long connections = 0;
  long batches = 0;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = BenchBroker::connectTo(path);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ++connections;
    bool alive = sendAll(fd, hello);
    if (mode == "churn") {
      if (alive) alive = sendAll(fd, open);
      drain(fd, 5);
    } else if (mode == "flood") {
      if (alive) alive = sendAll(fd, open);
      while (alive && std::chrono::steady_clock::now() < end) {
        alive = sendAll(fd, frames);
        ++batches;
      }
    } else if (mode == "stalled") {
      if (alive) alive = sendAll(fd, open);
      while (alive && std::chrono::steady_clock::now() < end) {
        pollfd entry{fd, POLLRDHUP, 0};
        if (::poll(&entry, 1, 200) > 0) break;  // dropped by the broker: connect again
      }
    } else if (mode == "requests") {
      while (alive && std::chrono::steady_clock::now() < end) {
        alive = sendAll(fd, requests);
        ++batches;
      }
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    ::close(fd);
  }
  std::printf("%s: %ld connections, %ld batches\n", mode.c_str(), connections, batches);
  return 0;
}
