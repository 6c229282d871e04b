/*
 * Keeps the classic rates in one shared table, finds a rate in it and renders rates as text.
 */
#include "CANCore/CANBitrate.h"

#include "Concurrency/Immortal.h"

namespace CANCore {

const std::vector<CANBitrate>& CANBitrate::standardRates() {
  // Built once, on the first call; initialisation of a local static is thread-safe, and callers
  // share the reference.
  static const Concurrency::Immortal<std::vector<CANBitrate>> rates(std::vector<CANBitrate>{
      kbps1000, kbps800, kbps500, kbps250, kbps125, kbps100, kbps95, kbps83, kbps50, kbps47, kbps33, kbps20, kbps10,
      kbps5});
  return rates.get();
}

std::optional<CANBitrate> CANBitrate::standard(std::int64_t bitsPerSecond) {
  // The match is exact: 83333 finds kbps83, 83000 finds nothing.
  for (const CANBitrate& rate : standardRates())
    if (rate.bitsPerSecond == bitsPerSecond) return rate;
  return std::nullopt;
}

std::string CANBitrate::description() const {
  if (dataBitsPerSecond) {
    return std::to_string(bitsPerSecond) + "/" + std::to_string(*dataBitsPerSecond) + " bit/s (FD)";
  }
  return std::to_string(bitsPerSecond) + " bit/s";
}

}  // namespace CANCore
