#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace FuzzSupport {

/// Cuts fuzz input into the reads a driver's receive path sees: each chunk starts with its
/// length byte, and a length past the end takes what is left. Calls `each(chunk)` in order.
template <typename Each>
void forEachChunk(std::span<const std::uint8_t> input, Each each) {
  while (!input.empty()) {
    const std::size_t length = std::min<std::size_t>(input[0], input.size() - 1);
    const auto chunk = input.subspan(1, length);
    input = input.subspan(1 + length);
    each(chunk);
  }
}

}  // namespace FuzzSupport
