// Reads that wait for input only, and writes that never wait: whatever the socket takes, the bytes
// that arrive are the given bytes in order, and the count returned is what arrived.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "PellixProtocol/SocketIO.h"

namespace PellixProtocol {
namespace {

struct SocketPair {
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << "socketpair failed";
  }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Reads everything the reading end holds now.
  std::vector<std::uint8_t> drain() {
    std::vector<std::uint8_t> all;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t count = ::recv(fds[1], chunk, sizeof chunk, MSG_DONTWAIT);
      if (count <= 0) return all;
      all.insert(all.end(), chunk, chunk + count);
    }
  }
  int fds[2] = {-1, -1};
};

// Bytes that count up, so any loss, repeat or reordering shows in the received stream.
std::vector<std::uint8_t> countingBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t at = 0; at < count; ++at) bytes[at] = static_cast<std::uint8_t>(at % 251);
  return bytes;
}

TEST(SocketIO, AFullSocketTakesPartAndTheRestFollowsInOrder) {
  SocketPair pair;
  int small = 4096;
  ASSERT_EQ(::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const auto bytes = countingBytes(300000);  // far more than the socket holds

  std::vector<std::uint8_t> received;
  std::size_t sent = 0;
  int calls = 0;
  int partial = 0;
  while (sent < bytes.size()) {
    ASSERT_LT(++calls, 100000) << "no progress";
    const auto rest = std::span<const std::uint8_t>(bytes).subspan(sent);
    const std::size_t written = sendWithoutWaiting(pair.fds[0], rest);
    ASSERT_LE(written, rest.size());
    if (written < rest.size()) ++partial;
    sent += written;
    const auto got = pair.drain();
    received.insert(received.end(), got.begin(), got.end());
  }
  const auto got = pair.drain();
  received.insert(received.end(), got.begin(), got.end());

  EXPECT_GT(partial, 0) << "the socket never filled: the test shows nothing";
  EXPECT_EQ(received, bytes);
}

TEST(SocketIO, AClosedPeerTakesNothingAndRaisesNoSignal) {
  SocketPair pair;
  ::close(pair.fds[1]);
  pair.fds[1] = -1;
  EXPECT_EQ(sendWithoutWaiting(pair.fds[0], countingBytes(300)), 0u);  // EPIPE, not SIGPIPE
  EXPECT_EQ(sendWithoutWaiting(pair.fds[0], {}), 0u);
}

TEST(SocketIO, AReadReturnsWhatIsThereOrArrivesAndTheEndWhetherOrNotItWaitsFirst) {
  for (const bool waitFirst : {false, true}) {
    SCOPED_TRACE(waitFirst ? "waiting first" : "reading first");
    SocketPair pair;
    std::uint8_t buffer[64];
    const std::uint8_t waiting[] = {1, 2, 3};
    ASSERT_EQ(::send(pair.fds[1], waiting, sizeof waiting, 0), 3);
    ASSERT_EQ(readWhenReadable(pair.fds[0], buffer, sizeof buffer, waitFirst), 3);
    EXPECT_EQ(buffer[2], 3);

    // Nothing there yet: the read waits for what another thread sends.
    std::thread sender([&] {
      const std::uint8_t later[] = {4, 5};
      ::send(pair.fds[1], later, sizeof later, 0);
    });
    ASSERT_EQ(readWhenReadable(pair.fds[0], buffer, sizeof buffer, waitFirst), 2);
    EXPECT_EQ(buffer[1], 5);
    sender.join();

    ::shutdown(pair.fds[1], SHUT_WR);
    EXPECT_EQ(readWhenReadable(pair.fds[0], buffer, sizeof buffer, waitFirst), 0);
  }
}

}  // namespace
}  // namespace PellixProtocol
