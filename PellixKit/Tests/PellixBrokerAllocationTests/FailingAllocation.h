#pragma once
// This program's global allocation functions count every allocation and, once armed, make one
// chosen allocation fail as if memory had run out.

#include <cstddef>
#include <cstdint>

namespace FailingAllocation {

/// From now on, the `n`th allocation (1 = the next one) fails, once. 0 disarms.
void failNth(std::uint64_t n) noexcept;
/// As failNth, counting only the allocations made on threads whose name begins with `prefix`
/// (a literal: it is kept).
void failNthOnThreads(std::uint64_t n, const char* prefix) noexcept;
/// Allocations since the last failNth() (counted ones only).
std::uint64_t countSinceArmed() noexcept;
/// Whether the chosen allocation was reached (and failed).
bool failed() noexcept;

}  // namespace FailingAllocation
