#pragma once

#include <cstdint>
#include <optional>

namespace CANCore {

/// Extends a wrapping n-bit hardware counter into a running tick count. A plain value owned by
/// one receive path.
class CANWrappingClock {
 public:
  /// `bits` from 1 to 63; anything else throws std::invalid_argument.
  explicit CANWrappingClock(int bits);

  /// The running tick count for a raw counter reading (0 while the count is 0 or below).
  std::uint64_t extend(std::uint64_t raw) noexcept;

  std::uint64_t width() const noexcept { return width_; }
  std::uint64_t mask() const noexcept { return mask_; }
  std::optional<std::uint64_t> lastRaw() const noexcept { return lastRaw_; }
  std::int64_t ticks() const noexcept { return ticks_; }

  friend bool operator==(const CANWrappingClock&, const CANWrappingClock&) = default;

 private:
  std::uint64_t width_;  // 2^bits (fits: bits <= 63)
  std::uint64_t mask_;
  std::optional<std::uint64_t> lastRaw_;
  std::int64_t ticks_ = 0;
};

}  // namespace CANCore
