#pragma once

// What the broker benchmarks share: a broker with no adapters and a network that is always up,
// the process's memory figures, and a client socket.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Concurrency/AsyncStream.h"
#include "PellixBroker/Broker.h"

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

}  // namespace BenchBroker
