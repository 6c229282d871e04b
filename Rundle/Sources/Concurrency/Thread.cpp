#include "Concurrency/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace Concurrency {

void setThreadName(std::string_view name) {
  std::array<char, 16> buffer{};
  const auto length = std::min<std::size_t>(name.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), name.data(), length);
  (void)pthread_setname_np(pthread_self(), buffer.data());
}

std::string threadName() {
  std::array<char, 64> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return buffer.data();
}

}  // namespace Concurrency
