/*
 * Gives the tests loopback port numbers, readable failure output and a bounded wait on a stream.
 * Both port helpers bind to port 0 and read the kernel's choice back with getsockname; they differ
 * in whether the socket stays open afterwards.
 */
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CANCore/CANError.h"
#include "Concurrency/AsyncStream.h"

#include <ostream>

#include "PellixCannelloni/CannelloniLinkLoss.h"
#include "TestSupport/Errors.h"
#include "TestSupport/Polling.h"

namespace CANCore {
inline void PrintTo(const CANError& error, std::ostream* os) { *os << "CANError(" << error.description() << ")"; }
}  // namespace CANCore

namespace PellixCannelloni {
// The kind is printed beside the text because a failed() loss can carry the same words as
// pathLost(), and the two would look alike in a failure message.
inline void PrintTo(const CannelloniLinkLoss& loss, std::ostream* os) {
  *os << "CannelloniLinkLoss(" << static_cast<int>(loss.kind) << ", " << loss.description() << ")";
}
}  // namespace PellixCannelloni

namespace CannelloniTests {

using namespace std::chrono_literals;

/// A UDP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

/// A TCP port on 127.0.0.1 that nobody listens on (bound, never listening, while it lives).
class ClosedTcpPort {
 public:
  // Holding the bound socket keeps the port from being given to someone else, and without a listen
  // call the kernel refuses connections to it.
  ClosedTcpPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedTcpPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

using PellixTesting::errorIfThrown;

// An empty result means either that the stream ended or that the time ran out; callers that need
// to know which ask isFinished() afterwards.
template <class T>
std::optional<T> nextWithin(Concurrency::AsyncStream<T>& stream, std::chrono::milliseconds timeout = 10s) {
  return stream.next(std::chrono::steady_clock::now() + timeout);
}

using PellixTesting::eventually;

}  // namespace CannelloniTests
