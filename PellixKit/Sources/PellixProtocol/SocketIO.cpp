#include "PellixProtocol/SocketIO.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace PellixProtocol {

ssize_t readWhenReadable(int fd, std::uint8_t* buffer, std::size_t size, bool waitFirst) {
  bool wait = waitFirst;
  for (;;) {
    if (wait) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return -1;
    }
    const ssize_t count = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (count >= 0) return count;
    if (errno == EINTR) {
      wait = false;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    wait = true;
  }
}

std::size_t sendWithoutWaiting(int fd, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  for (;;) {
    // One call: a socket that takes less is full, and another call now would only say so.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return 0;
  }
}

}  // namespace PellixProtocol
