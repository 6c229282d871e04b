#include "PellixProtocol/SocketIO.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace PellixProtocol {

ssize_t readWhenReadable(int fd, std::uint8_t* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

std::size_t sendWithoutWaiting(int fd, const std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>& buffers) {
  constexpr std::size_t kPiecesPerCall = 64;
  std::size_t written = 0;
  for (std::size_t index = 0; index < buffers.size();) {
    iovec pieces[kPiecesPerCall];
    std::size_t count = 0;
    std::size_t offered = 0;
    for (; index < buffers.size() && count < kPiecesPerCall; ++index, ++count) {
      pieces[count].iov_base = const_cast<std::uint8_t*>(buffers[index]->data());
      pieces[count].iov_len = buffers[index]->size();
      offered += buffers[index]->size();
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    ssize_t sent = -1;
    do {
      sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent > 0) written += static_cast<std::size_t>(sent);
    // A socket that took less is full (or failed): another call now would only say so.
    if (sent < 0 || static_cast<std::size_t>(sent) < offered) break;
  }
  return written;
}

}  // namespace PellixProtocol
