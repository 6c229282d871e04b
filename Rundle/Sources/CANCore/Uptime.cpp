/*
 * Reads the steady clock as unsigned nanoseconds, with a negative count given as 0.
 */
#include "CANCore/Uptime.h"

#include <chrono>

namespace CANCore {

std::uint64_t uptimeNanos() noexcept {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace CANCore
