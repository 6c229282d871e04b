#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "CANCore/CANBitrate.h"
#include "CANCore/CANBitTiming.h"
#include "CANCore/CANFrame.h"

namespace Korlan {

/// One entry of the adapter's fixed timing table: a bit lasts 1 + tseg1 + tseg2 quanta of
/// brp / 32 MHz each.
struct KorlanBitTiming {
  std::uint16_t brp = 0;
  std::uint8_t tseg1 = 0;
  std::uint8_t tseg2 = 0;
  std::uint8_t sjw = 0;

  /// The nominal timing as the channel reports it (32 MHz clock, no data phase).
  CANCore::CANBitTiming bitTiming() const;

  friend bool operator==(const KorlanBitTiming&, const KorlanBitTiming&) = default;
};

/// The table entry for a rate: classic rates of exactly 10k, 20k, 50k, 100k, 125k, 250k, 500k,
/// 800k or 1M bit/s; nothing for any other rate or for a rate with a data phase. Sample points
/// are not consulted.
std::optional<KorlanBitTiming> korlanBitTiming(const CANCore::CANBitrate& rate) noexcept;

/// Constants of the wire format. Every multi-byte number on this wire is big-endian.
struct KorlanProtocol {
  /// The command codes this driver sends.
  enum class Command : std::uint8_t { open = 0x02, close = 0x03, setMaskFilter = 0x05 };

  static constexpr std::uint16_t vendorID = 0x0483;
  static constexpr std::uint16_t productID = 0x1234;
  static constexpr std::uint32_t clockHz = 32000000;

  static constexpr std::size_t commandSize = 16;
  static constexpr std::size_t commandDataSize = 10;
  static constexpr std::uint8_t commandStart = 0x11;
  static constexpr std::uint8_t commandEnd = 0x22;
  static constexpr std::size_t replyReadSize = 16;

  static constexpr std::size_t transmitSize = 16;
  static constexpr std::size_t receiveSize = 21;
  static constexpr std::uint8_t messageStart = 0x55;
  static constexpr std::uint8_t messageEnd = 0xAA;
  static constexpr std::uint8_t typeStatus = 3;
  static constexpr std::uint8_t flagExtended = 0x01;
  static constexpr std::uint8_t flagRemote = 0x02;
  static constexpr std::uint8_t flagError = 0x04;

  /// The open command's flags: 8 plus the mode's position (normal 8, listen-only 9, loopback 10).
  static std::uint32_t openFlags(CANCore::CANMode mode) noexcept;
  /// Whether a reply accepts the command: at least 4 bytes, 0x11 first, 0x00 at byte 3.
  static bool isAcceptingReply(std::span<const std::uint8_t> reply) noexcept;

  /// Callers check that `at + 4 <= bytes.size()`.
  static std::uint32_t readBE32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept;
  static void writeBE32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) noexcept;
};

/// Builders of the 16-byte command messages of the command pipe.
struct KorlanCommand {
  /// 0x11, 0x00, the code, option 1, option 2, the data left-aligned in bytes 5..14 (the rest
  /// 0x00), 0x22. More than 10 data bytes is a caller's mistake: std::invalid_argument.
  static std::vector<std::uint8_t> message(KorlanProtocol::Command command, std::uint8_t opt1 = 0,
                                           std::uint8_t opt2 = 0, std::span<const std::uint8_t> data = {});
  /// The open command: option 1 is 9; data tseg1, tseg2, sjw, brp (2 bytes), flags (4 bytes), 0.
  static std::vector<std::uint8_t> open(const KorlanBitTiming& timing, std::uint32_t flags);
  /// The single mask filter: option 1 is 1 for an extended filter; data code (4), mask (4), 0, 0.
  static std::vector<std::uint8_t> setMaskFilter(std::uint32_t code, std::uint32_t mask, bool extended);
  /// The close command: no options, no data.
  static std::vector<std::uint8_t> close();
};

}  // namespace Korlan
