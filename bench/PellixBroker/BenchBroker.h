#pragma once

// What the broker benchmarks share: a broker with no adapters and a network that is always up,
// the process's memory figures, a client socket and whole reads and writes on it, and a wait
// for the broker's connections to end.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "Concurrency/AsyncStream.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/PellixSocketServer.h"

namespace BenchBroker {

/// A broker configuration without adapter monitoring whose network path is always satisfied.
inline PellixBroker::BrokerConfiguration configuration() {
  PellixBroker::BrokerConfiguration config;
  config.monitorFactory = [] { return PellixBroker::BrokerDefaults::emptyMonitor(); };
  config.remote.networkPaths = [] {
    auto stream = Concurrency::AsyncStream<bool>::make(Concurrency::Buffering::newest, 1);
    stream->yield(true);
    return stream;
  };
  return config;
}

/// A KiB figure of /proc/self/status, such as "VmRSS:"; 0 when it cannot be read.
inline std::size_t statusKiB(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t value = 0;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0) value = std::strtoull(line + length, nullptr, 10);
  }
  std::fclose(status);
  return value;
}

/// A stream socket connected to the broker at `path`; -1 when it cannot connect.
inline int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Writes all `size` bytes to the stream socket `fd` (never raising SIGPIPE). With `patience`,
/// waits at most that long for room at a time. False when the peer closed, the socket failed or
/// no room came in time; part of the bytes may then have gone.
inline bool writeAll(int fd, const void* data, std::size_t size,
                     std::optional<std::chrono::milliseconds> patience = std::nullopt) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const int flags = MSG_NOSIGNAL | (patience ? MSG_DONTWAIT : 0);
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, flags);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && patience && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, static_cast<int>(patience->count())) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

/// Reads exactly `size` bytes from the stream socket `fd`; false when it ends or fails first.
inline bool readAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = ::recv(fd, bytes, size, 0);
    if (got > 0) {
      bytes += got;
      size -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

/// Waits until the connections of clients that have left have ended, leaving at most `remaining`
/// open. When that takes longer than `limit`, says on stderr how many did not end and returns
/// false.
inline bool settle(const PellixBroker::PellixSocketServer& server, std::size_t remaining,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t open = server.connectionCount();
    if (open <= remaining) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "%zu of the connections of clients that left did not end within %lld s\n", open - remaining,
                   static_cast<long long>(limit.count()));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace BenchBroker
