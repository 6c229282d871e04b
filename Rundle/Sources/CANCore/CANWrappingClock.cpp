#include "CANCore/CANWrappingClock.h"

#include <limits>
#include <stdexcept>

namespace CANCore {

CANWrappingClock::CANWrappingClock(int bits) {
  if (bits < 1 || bits > 63) throw std::invalid_argument("CANWrappingClock: bits must be 1 to 63");
  width_ = std::uint64_t{1} << bits;
  mask_ = width_ - 1;
}

std::uint64_t CANWrappingClock::extend(std::uint64_t raw) noexcept {
  const std::uint64_t r = raw & mask_;
  if (!lastRaw_) {
    ticks_ = static_cast<std::int64_t>(r);  // r < 2^63
    lastRaw_ = r;
    return r;
  }
  const std::uint64_t forward = (r - *lastRaw_) & mask_;
  // A step of half the width or more is the counter going back: forward − width, which is
  // negative and at least −width/2, so it fits 64 signed bits even for a 63-bit counter.
  const std::int64_t step = forward >= width_ / 2 ? -static_cast<std::int64_t>(width_ - forward)
                                                  : static_cast<std::int64_t>(forward);
  if (__builtin_add_overflow(ticks_, step, &ticks_))
    ticks_ = step > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  lastRaw_ = r;
  return ticks_ <= 0 ? 0 : static_cast<std::uint64_t>(ticks_);
}

}  // namespace CANCore
