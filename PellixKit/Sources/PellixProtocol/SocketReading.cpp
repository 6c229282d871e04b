/*
 * Reads a stream socket by trying a non-blocking recv first and sleeping in poll only when nothing
 * is there.
 */
#include "PellixProtocol/SocketReading.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace PellixProtocol {

ssize_t readWhenReadable(int fd, std::uint8_t* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd entry{fd, POLLIN, 0};
    // An interrupted poll just leads to another recv.
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

}  // namespace PellixProtocol
