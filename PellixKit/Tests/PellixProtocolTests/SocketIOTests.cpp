// Gathered writes that never wait: whatever the socket takes, in whatever pieces, the bytes that
// arrive are the buffers' bytes in order, and the count returned is what arrived.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "PellixProtocol/SocketIO.h"

namespace PellixProtocol {
namespace {

using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;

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

// Buffers of 1 to 300 bytes whose bytes count up across them, so any loss, repeat or reordering
// shows in the received stream.
std::vector<Buffer> countingBuffers(std::size_t count, std::uint32_t& next) {
  std::vector<Buffer> buffers;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> bytes(1 + (i * 37) % 300);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(next++ % 251);
    buffers.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
  }
  return buffers;
}

// Drops the first `written` bytes of `buffers`, as a caller does before it tries again.
void dropWritten(std::vector<Buffer>& buffers, std::size_t written) {
  while (written > 0 && !buffers.empty()) {
    const std::size_t size = buffers.front()->size();
    if (written >= size) {
      written -= size;
      buffers.erase(buffers.begin());
    } else {
      buffers.front() = std::make_shared<const std::vector<std::uint8_t>>(buffers.front()->begin() + static_cast<std::ptrdiff_t>(written),
                                                                          buffers.front()->end());
      written = 0;
    }
  }
}

TEST(SocketIO, AFullSocketTakesPartOfTheBuffersAndTheRestFollowsInOrder) {
  SocketPair pair;
  int small = 4096;
  ASSERT_EQ(::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::uint32_t next = 0;
  // More pieces than one system call gathers, and more bytes than the socket holds.
  auto pending = countingBuffers(2000, next);
  std::size_t total = 0;
  for (const auto& buffer : pending) total += buffer->size();

  std::vector<std::uint8_t> received;
  int calls = 0;
  int partial = 0;
  while (!pending.empty()) {
    ASSERT_LT(++calls, 100000) << "no progress";
    const std::size_t written = sendWithoutWaiting(pair.fds[0], pending);
    std::size_t offered = 0;
    for (const auto& buffer : pending) offered += buffer->size();
    if (written < offered) ++partial;
    dropWritten(pending, written);
    const auto got = pair.drain();
    received.insert(received.end(), got.begin(), got.end());
  }
  const auto got = pair.drain();
  received.insert(received.end(), got.begin(), got.end());

  EXPECT_GT(partial, 0) << "the socket never filled: the test shows nothing";
  ASSERT_EQ(received.size(), total);
  for (std::size_t at = 0; at < received.size(); ++at) {
    ASSERT_EQ(received[at], static_cast<std::uint8_t>(at % 251)) << "at byte " << at;
  }
}

TEST(SocketIO, AClosedPeerTakesNothingAndRaisesNoSignal) {
  SocketPair pair;
  ::close(pair.fds[1]);
  pair.fds[1] = -1;
  std::uint32_t next = 0;
  EXPECT_EQ(sendWithoutWaiting(pair.fds[0], countingBuffers(3, next)), 0u);  // EPIPE, not SIGPIPE
  EXPECT_EQ(sendWithoutWaiting(pair.fds[0], {}), 0u);
}

}  // namespace
}  // namespace PellixProtocol
