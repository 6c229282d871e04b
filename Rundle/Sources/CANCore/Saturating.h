#pragma once

#include <cstdint>
#include <limits>

namespace CANCore {

/// `a + b`, or the largest value when the sum does not fit: for times where "never" is the
/// largest value and a later time must never wrap around to an early one.
constexpr std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace CANCore
