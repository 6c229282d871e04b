#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "CANCore/CANBitrate.h"

namespace CANdapter {

/// The CANdapter's text protocol: commands, bit-rate presets and its USB identity.
struct SLCANProtocol {
  static constexpr std::uint16_t vendorID = 0x0403;
  /// The USB product identifiers of the adapter (behind the vendor's serial bridge).
  static const std::set<std::uint16_t>& productIDs();

  static constexpr std::uint8_t carriageReturn = 0x0D;
  /// "C": takes the channel off the bus (first command of start; the quiesce command).
  static constexpr std::array<std::uint8_t, 2> closeCommand{'C', carriageReturn};
  /// "A1": the third command of start.
  static constexpr std::array<std::uint8_t, 3> a1Command{'A', '1', carriageReturn};
  /// "O": puts the channel on the bus; the last command of start.
  static constexpr std::array<std::uint8_t, 2> openCommand{'O', carriageReturn};
  /// "S<code>": selects a bit-rate preset.
  static std::array<std::uint8_t, 3> bitrateCommand(std::uint8_t code) noexcept;
};

/// The preset code (0 to 8) of a classic rate of exactly 10, 20, 50, 100, 125, 250, 500, 800 or
/// 1000 kbit/s; nothing for any other rate and for every rate with a data phase.
std::optional<std::uint8_t> candapterBitrateCode(const CANCore::CANBitrate& bitrate) noexcept;

}  // namespace CANdapter
