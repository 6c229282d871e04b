/*
 * Derives quantum length, bit rate and sample point from the raw timing registers on each call and
 * stores nothing; bit rate and sample point both build on the checked quanta count, so an overflow
 * there turns them into 0 as well.
 */
#include "CANCore/CANBitTiming.h"

#include "CANCore/CANLocalization.h"

namespace CANCore {

std::int64_t CANBitTimingSegments::quantaPerBit() const noexcept {
  std::int64_t sum = 0;
  // The leading 1 is the synchronisation segment, so tseg1 13 and tseg2 2 give 16 quanta.
  if (__builtin_add_overflow(std::int64_t{1}, tseg1, &sum) || __builtin_add_overflow(sum, tseg2, &sum)) return 0;
  return sum;
}

double CANBitTimingSegments::timeQuantumNanos() const noexcept {
  if (clockHz <= 0) return 0;
  return static_cast<double>(brp) * 1e9 / static_cast<double>(clockHz);
}

std::int64_t CANBitTimingSegments::bitsPerSecond() const noexcept {
  std::int64_t divisor = 0;
  if (__builtin_mul_overflow(brp, quantaPerBit(), &divisor)) return 0;
  if (divisor <= 0) return 0;
  // With brp 5 and 16 quanta the divisor is 80, and 40000000 / 80 gives 500000.
  return clockHz / divisor;
}

double CANBitTimingSegments::samplePoint() const noexcept {
  const std::int64_t quanta = quantaPerBit();
  if (quanta <= 0) return 0;
  return (1.0 + static_cast<double>(tseg1)) / static_cast<double>(quanta);
}

std::string CANBitTimingSegments::description() const {
  return CANLocalization::fill("bitrate %lld sample-point %.3f tq %.0f tseg1 %lld tseg2 %lld sjw %lld brp %lld clock %lld",
                               bitsPerSecond(), samplePoint(), timeQuantumNanos(), tseg1, tseg2, sjw, brp, clockHz);
}

std::string CANBitTiming::description() const {
  std::string out = nominal.description();
  if (data) out += " | data " + data->description();
  return out;
}

}  // namespace CANCore
