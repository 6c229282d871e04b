#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace CANCore {

/// One phase's timing registers. The derived quantities are checked: a zero or negative divisor,
/// or arithmetic that would overflow 64 bits, gives 0.
struct CANBitTimingSegments {
  std::int64_t clockHz = 0;
  std::int64_t brp = 0;
  std::int64_t tseg1 = 0;
  std::int64_t tseg2 = 0;
  std::int64_t sjw = 0;

  /// 1 + tseg1 + tseg2 (0 when that overflows).
  std::int64_t quantaPerBit() const noexcept;
  /// brp × 1e9 ÷ clockHz; 0 when clockHz <= 0.
  double timeQuantumNanos() const noexcept;
  /// clockHz ÷ (brp × quantaPerBit), truncating; 0 when the divisor is <= 0 or overflows.
  std::int64_t bitsPerSecond() const noexcept;
  /// (1 + tseg1) ÷ quantaPerBit; 0 when quantaPerBit <= 0.
  double samplePoint() const noexcept;
  /// "bitrate 500000 sample-point 0.875 tq 125 tseg1 13 tseg2 2 sjw 1 brp 5 clock 40000000".
  std::string description() const;

  friend bool operator==(const CANBitTimingSegments&, const CANBitTimingSegments&) = default;
};

/// A running channel's timing: nominal phase and, for CAN FD, the data phase.
struct CANBitTiming {
  CANBitTimingSegments nominal;
  std::optional<CANBitTimingSegments> data;

  CANBitTiming() = default;
  CANBitTiming(CANBitTimingSegments nominal, std::optional<CANBitTimingSegments> data = std::nullopt)
      : nominal(nominal), data(data) {}

  /// The nominal description, then " | data " and the data description when present.
  std::string description() const;

  friend bool operator==(const CANBitTiming&, const CANBitTiming&) = default;
};

}  // namespace CANCore
