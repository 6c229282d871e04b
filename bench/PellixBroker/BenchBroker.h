#pragma once

// What the broker benchmarks share: a broker with no adapters and a network that is always up,
// and the process's memory figures.

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace BenchBroker
