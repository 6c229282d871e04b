/*
 * Builds and parses the control payloads of gs_usb and searches for bit timings. parseBTConst
 * turns the device's reply into limits, gsBitTiming picks a prescaler and segments within them,
 * and GSBitTiming::encode lays out the result for the wire. Integers pass through the
 * little-endian helpers, so the layout does not depend on the host's byte order.
 */
#include "CANable/Protocol/GSUSBProtocol.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CANCore/CANBitrate.h"

namespace CANable {

bool GSUSBProtocol::matches(std::uint16_t vendor, std::uint16_t product) noexcept {
  for (const auto& id : deviceIDs) {
    if (id.vendor == vendor && id.product == product) return true;
  }
  return false;
}

// Each byte is widened before its shift; otherwise it would be promoted to signed int, and a top
// byte of 0x80 or more would reach the sign bit.
std::uint32_t GSUSBProtocol::readLE32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void GSUSBProtocol::writeLE32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) noexcept {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void GSUSBProtocol::appendLE32(std::uint32_t value, std::vector<std::uint8_t>& data) {
  for (std::size_t i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> GSBitTiming::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(20);
  for (std::uint32_t v : {propSeg, phaseSeg1, phaseSeg2, sjw, brp}) GSUSBProtocol::appendLE32(v, out);
  return out;
}

std::optional<GSDeviceCaps> GSUSBControl::parseBTConst(std::span<const std::uint8_t> reply) noexcept {
  if (reply.size() < GSUSBProtocol::btConstLength) return std::nullopt;
  auto at = [&](std::size_t index) { return GSUSBProtocol::readLE32(reply, index * 4); };
  GSDeviceCaps caps;
  caps.feature = at(0);
  caps.clock = at(1);
  // Filled by position, so the member order of GSBitTimingLimits must match the reply. Word 9 ends
  // at byte 40, which the length check above covers.
  caps.limits = GSBitTimingLimits{at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9)};
  return caps;
}

std::vector<std::uint8_t> GSUSBControl::hostFormatPayload() {
  std::vector<std::uint8_t> out;
  GSUSBProtocol::appendLE32(GSUSBProtocol::hostFormatMagic, out);
  return out;
}

std::vector<std::uint8_t> GSUSBControl::modePayload(std::uint32_t mode, std::uint32_t flags) {
  std::vector<std::uint8_t> out;
  GSUSBProtocol::appendLE32(mode, out);
  GSUSBProtocol::appendLE32(flags, out);
  return out;
}

std::optional<GSBitTiming> gsBitTiming(const CANCore::CANBitrate& bitrate, std::uint32_t clock,
                                       const GSBitTimingLimits& limits, double samplePoint) {
  if (bitrate.dataBitsPerSecond.has_value()) return std::nullopt;
  return gsBitTiming(static_cast<std::int64_t>(bitrate.bitsPerSecond), clock, limits, samplePoint);
}

std::optional<GSBitTiming> gsBitTiming(std::int64_t bitsPerSecond, std::uint32_t clock,
                                       const GSBitTimingLimits& limits, double samplePoint) {
  if (bitsPerSecond <= 0 || clock == 0) return std::nullopt;
  // All arithmetic in 64 bits: every limit is a device-supplied u32.
  const std::uint64_t low = std::max<std::uint64_t>(limits.brpMin, 1);
  // A maximum below the minimum is raised to it, leaving one candidate: 5 and 0 allow just 5. If
  // both are 0, low is 1 and high is 0, so the search ends with no result.
  const std::uint64_t high = std::max<std::uint64_t>(limits.brpMax, limits.brpMin);
  const std::uint64_t step = limits.brpInc == 0 ? 1 : limits.brpInc;
  if (high < low) return std::nullopt;

  const std::int64_t t1Min = limits.tseg1Min, t1Max = limits.tseg1Max;
  const std::int64_t t2Min = limits.tseg2Min, t2Max = limits.tseg2Max;
  const auto rate = static_cast<std::uint64_t>(bitsPerSecond);

  // A prescaler qualifies only when prescaler x rate divides the clock, that is when the rate
  // divides the clock and the prescaler divides the quotient. Walking the quotient's divisors
  // (at most 2 x 65536 steps) gives exactly the prescalers a walk of the whole range would accept,
  // in the same increasing order, without walking a device-reported range of up to 2^32 values.
  if (clock % rate != 0) return std::nullopt;
  // The quotient is prescaler times quanta per bit. At 48 MHz and 500 kbit/s it is 96, so a
  // prescaler of 6 gives 16 quanta.
  const std::uint64_t quotient = clock / rate;
  std::vector<std::uint64_t> prescalers;
  for (std::uint64_t i = 1; i * i <= quotient; ++i) {
    if (quotient % i != 0) continue;
    prescalers.push_back(i);
    // Each divisor below the root brings its partner; the test keeps the root of a square from
    // being added twice.
    if (i != quotient / i) prescalers.push_back(quotient / i);
  }
  std::sort(prescalers.begin(), prescalers.end());

  std::optional<GSBitTiming> best;
  double bestError = std::numeric_limits<double>::max();
  for (const std::uint64_t brp : prescalers) {
    if (brp < low || brp > high || (brp - low) % step != 0) continue;
    const auto tq = static_cast<std::int64_t>(quotient / brp);
    // A bit needs one sync quantum and at least one for each of the two segments.
    if (tq < 3) continue;
    // The sample point lies after the sync quantum and tseg1, hence the minus 1. With 16 quanta
    // and 0.875: 14 - 1 = 13, leaving 2 for tseg2.
    std::int64_t tseg1 = std::llround(static_cast<double>(tq) * samplePoint) - 1;
    if (tseg1 < t1Min) tseg1 = t1Min;
    if (tseg1 > t1Max) tseg1 = t1Max;
    std::int64_t tseg2 = tq - 1 - tseg1;
    // Moving tseg2 to its limit means recomputing tseg1, so that 1 + tseg1 + tseg2 still equals
    // tq. That can push tseg1 out of range again: with 32 quanta and maxima of 16 and 8, tseg1
    // becomes 23 and the check below rejects the prescaler.
    if (tseg2 < t2Min) {
      tseg2 = t2Min;
      tseg1 = tq - 1 - tseg2;
    } else if (tseg2 > t2Max) {
      tseg2 = t2Max;
      tseg1 = tq - 1 - tseg2;
    }
    if (tseg1 < t1Min || tseg1 > t1Max || tseg2 < t2Min || tseg2 > t2Max) continue;
    const double error = std::fabs(static_cast<double>(tseg1 + 1) / static_cast<double>(tq) - samplePoint);
    // Strictly less, with prescalers in rising order, so a tie keeps the smaller prescaler and
    // thus more quanta per bit.
    if (error < bestError) {
      bestError = error;
      // The whole first segment goes into phaseSeg1 and propSeg stays 0. The casts lose nothing:
      // the segments lie within 32-bit limits and brp divides a quotient no larger than the clock.
      best = GSBitTiming{0, static_cast<std::uint32_t>(tseg1), static_cast<std::uint32_t>(tseg2), 1,
                         static_cast<std::uint32_t>(brp)};
    }
  }
  return best;
}

}  // namespace CANable
