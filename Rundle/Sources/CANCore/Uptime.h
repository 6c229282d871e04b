#pragma once

#include <cstdint>
#include <functional>

namespace CANCore {

/// A source of host uptime in nanoseconds; injectable so that tests are deterministic.
using NanosSource = std::function<std::uint64_t()>;

/// The host's monotonic clock in nanoseconds (`std::chrono::steady_clock`, CLOCK_MONOTONIC), the
/// time base of the meters and the normalizer.
std::uint64_t uptimeNanos() noexcept;

}  // namespace CANCore
