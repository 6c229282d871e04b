#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "CANCore/CANFrame.h"

namespace Korlan {

struct KorlanEncoder {
  /// The 16-byte transmit message of a classic frame. Throws CANException: notSupported for
  /// CAN FD, invalidFrame for an identifier out of range or more than 8 data bytes (counted also
  /// for a remote frame). Nothing is written on failure.
  static std::vector<std::uint8_t> encode(const CANCore::CANFrame& frame);
};

/// Scans the message pipe's stream of 21-byte receive messages (0x55 ... 0xAA, back to back, split
/// anywhere across reads) into frames and status events. Bytes that cannot start a message are
/// dropped; a 0x55 without its 0xAA twenty bytes on is dropped alone and the scan goes on at the
/// next byte. One decoder per receive loop: neither the partial tail nor the last reported bus
/// state survives a restart.
class KorlanDecoder {
 public:
  KorlanDecoder() = default;

  /// The events completed by one read, in stream order.
  std::vector<CANCore::CANEvent> decode(std::span<const std::uint8_t> data);

  /// Bytes waiting for the rest of their message (always fewer than one message).
  std::size_t bufferedBytes() const noexcept { return buffer_.size(); }

 private:
  static CANCore::CANFrame parseFrame(std::span<const std::uint8_t> message, std::uint8_t flags);
  std::optional<CANCore::CANStatusEvent> parseError(std::span<const std::uint8_t> message);

  std::vector<std::uint8_t> buffer_;
  std::optional<CANCore::CANBusState> lastBusState_;
};

}  // namespace Korlan
