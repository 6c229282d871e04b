// A device's BT_CONST answer (feature bits, clock, timing limits: all outside input) and the
// bit-timing search over it. Must finish quickly for any limits and never produce a timing
// outside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "CANCore/CANBitrate.h"
#include "CANable/Protocol/GSUSBProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto caps = CANable::GSUSBControl::parseBTConst(std::span<const std::uint8_t>(data, size));
  if (!caps) return 0;
  std::int64_t rate = 500000;
  if (size >= 44) rate = static_cast<std::int32_t>(CANable::GSUSBProtocol::readLE32({data, size}, 40));
  for (std::int64_t r : {rate, std::int64_t{1000000}, std::int64_t{125000}, std::int64_t{33333}}) {
    const auto timing = CANable::gsBitTiming(CANCore::CANBitrate{r}, caps->clock, caps->limits, 0.875);
    if (!timing) continue;
    const auto& l = caps->limits;
    if (timing->phaseSeg1 < l.tseg1Min || timing->phaseSeg1 > l.tseg1Max) std::abort();
    if (timing->phaseSeg2 < l.tseg2Min || timing->phaseSeg2 > l.tseg2Max) std::abort();
    if (timing->brp < std::max<std::uint32_t>(l.brpMin, 1) || timing->brp > std::max(l.brpMax, l.brpMin)) std::abort();
    const std::uint64_t quanta = 1ull + timing->phaseSeg1 + timing->phaseSeg2;
    if (quanta * timing->brp * static_cast<std::uint64_t>(r) != caps->clock) std::abort();
  }
  return 0;
}
