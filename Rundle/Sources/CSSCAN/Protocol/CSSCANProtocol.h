#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <array>

namespace CSSCAN {

/// One entry of the model table: a USB identity and the adapter's model name.
struct CSSCANModel {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::string_view name;
};

/// The CSS record protocol's constants, CRC, length codes and the adapters it knows.
struct CSSCANProtocol {
  static constexpr std::uint8_t flag = 0x7E;
  static constexpr std::uint8_t escape = 0x7D;
  static constexpr std::uint8_t escapeXor = 0x20;
  /// The most stuffed bytes one record may hold between flags: a 78-byte received record (12
  /// header bytes, 64 data bytes, 2 CRC bytes) with every byte escaped.
  static constexpr std::size_t maxStuffedRecord = 156;

  static constexpr std::uint8_t kindMask = 0x0F;
  static constexpr std::uint8_t kindReceived = 1;
  static constexpr std::uint8_t kindEcho = 2;
  static constexpr std::uint8_t kindTransmit = 3;
  static constexpr std::uint8_t remoteBit = 0x10;
  static constexpr std::uint8_t fdBit = 0x20;
  static constexpr std::uint32_t extendedBit = 0x20000000;

  /// The adapters, in matching order: 04D8:EB18 "CANmod", 1CBE:021A "CLX000".
  static constexpr std::array<CSSCANModel, 2> deviceIDs{{{0x04D8, 0xEB18, "CANmod"}, {0x1CBE, 0x021A, "CLX000"}}};

  /// CRC-16/ARC (polynomial 0x8005 reflected, initial value 0, no final XOR).
  static std::uint16_t checksum(std::span<const std::uint8_t> bytes) noexcept;
  /// The length code of a byte count; nothing when the count is no valid length (classic: above 8;
  /// CAN FD: not in the CAN FD length table).
  static std::optional<std::uint8_t> dlc(int dataLength, bool isFD) noexcept;
  /// Whether the USB identity is a CSS adapter.
  static bool matches(std::uint16_t vendor, std::uint16_t product) noexcept;
  /// The model name of a CSS adapter ("CANmod", "CLX000"), or nothing.
  static std::optional<std::string> model(std::uint16_t vendor, std::uint16_t product);
};

}  // namespace CSSCAN
