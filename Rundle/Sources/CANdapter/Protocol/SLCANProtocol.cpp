/*
 * Supplies the variable parts of the CANdapter's text protocol: its USB products, the bit-rate
 * command and the lookup from a rate to its preset code.
 */
#include "CANdapter/Protocol/SLCANProtocol.h"

#include "Concurrency/Immortal.h"

namespace CANdapter {

const std::set<std::uint16_t>& SLCANProtocol::productIDs() {
  static const Concurrency::Immortal<std::set<std::uint16_t>> ids(std::set<std::uint16_t>{0x6015, 0x9F80});
  return ids.get();
}

// The code must be a single digit, as the presets' 0 to 8 are; code 6 gives "S6" and CR.
std::array<std::uint8_t, 3> SLCANProtocol::bitrateCommand(std::uint8_t code) noexcept {
  return {'S', static_cast<std::uint8_t>('0' + code), carriageReturn};
}

std::optional<std::uint8_t> candapterBitrateCode(const CANCore::CANBitrate& bitrate) noexcept {
  if (bitrate.dataBitsPerSecond) return std::nullopt;
  // The position in this array is the code sent to the adapter, so the order must not change.
  static constexpr std::int64_t presets[] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};
  for (std::uint8_t code = 0; code < std::size(presets); ++code) {
    if (presets[code] == bitrate.bitsPerSecond) return code;
  }
  return std::nullopt;
}

}  // namespace CANdapter
