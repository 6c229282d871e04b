// Memory that large frames leave behind: 20 clients each send 15 MB of a 16 MiB frame that never
// completes and then leave. Prints the broker's resident memory when idle, with the 20 clients
// connected, and after they have left, and whether the last is within 64 MB of the first.
// Measures only; asserts nothing. Exits with 1, without figures, when connections of clients that
// left do not end.
// Usage: PellixBrokerLargeFrameMemoryBench [clients] [megabytes each]

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchBroker.h"
#include "Concurrency/Runtime.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/PellixSocketServer.h"
#include "PellixProtocol/Framing.h"

namespace {

// Until the broker has read everything the client sent (or `limit` passed).
void waitUntilRead(int fd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int unread = 1;
  while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

double mebibytes(std::size_t kib) { return static_cast<double>(kib) / 1024.0; }

// `clients` clients each send `megabytes` MB of an unfinished frame to `server`'s broker and
// leave; prints the broker's resident memory before, while and after. 1 when connections of
// clients that left did not end.
int measure(const PellixBroker::PellixSocketServer& server, int clients, std::size_t megabytes) {
  // Each client sends a frame header announcing 16 MiB, then this chunk over and over.
  const std::uint32_t length = PellixProtocol::PellixFrameDecoder::maxFrameLength;
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  std::vector<std::uint8_t> chunk(64 * 1024, 0);
  chunk[0] = 0x86;
  const std::size_t bytesEach = megabytes * 1000 * 1000;

  // A client that came and went first: the broker's threads and pools as they are in use.
  const int warm = BenchBroker::connectTo(server.socketPath());
  ::close(warm);
  if (!BenchBroker::settle(server, 0)) return 1;
  const std::size_t idle = BenchBroker::statusKiB("VmRSS:");

  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = BenchBroker::connectTo(server.socketPath());
    if (fd < 0) break;
    fds.push_back(fd);
    bool sent = BenchBroker::writeAll(fd, header, sizeof header);
    for (std::size_t done = 0; sent && done < bytesEach; done += chunk.size()) {
      sent = BenchBroker::writeAll(fd, chunk.data(), std::min(chunk.size(), bytesEach - done));
    }
    waitUntilRead(fd, std::chrono::seconds(30));
  }
  const std::size_t connected = BenchBroker::statusKiB("VmRSS:");

  for (const int fd : fds) ::close(fd);
  if (!BenchBroker::settle(server, 0)) return 1;
  const std::size_t left = BenchBroker::statusKiB("VmRSS:");

  std::printf("%zu clients with %zu MB each of an unfinished 16 MiB frame: broker RSS idle %.1f MiB, with them "
              "%.1f MiB, after they left %.1f MiB (%.1f MiB above idle; %s the 64 MB goal)\n",
              fds.size(), megabytes, mebibytes(idle), mebibytes(connected), mebibytes(left),
              mebibytes(left) - mebibytes(idle),
              (left > idle ? left - idle : 0) * 1024 <= 64u * 1000u * 1000u ? "within" : "outside");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 20;
  std::size_t megabytes = 15;
  if (argc > 1) clients = std::atoi(argv[1]);
  if (argc > 2) megabytes = std::strtoull(argv[2], nullptr, 10);
  char pattern[] = "/tmp/pellix-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  int status = 0;
  {
    Concurrency::Runtime runtime;
    auto broker = PellixBroker::Broker::make(BenchBroker::configuration(), runtime.executor());
    broker->wait(broker->start());
    PellixBroker::PellixSocketServer server(dir + "/pellix.sock", broker);
    server.start();

    status = measure(server, clients, megabytes);
    server.stop();
    broker->wait(broker->stop());
    runtime.drain(std::chrono::seconds(5));
  }
  std::filesystem::remove_all(dir);
  return status;
}
