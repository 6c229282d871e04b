/*
 * Computes the checksum, the length codes and the adapter lookups for the records, from the
 * arguments and constant tables alone, so no call depends on an earlier one.
 */
#include "CSSCAN/Protocol/CSSCANProtocol.h"


#include "CANCore/CANFrame.h"

namespace CSSCAN {

std::uint16_t CSSCANProtocol::checksum(std::span<const std::uint8_t> bytes) noexcept {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    // A set low bit means the shift also folds in the polynomial: the single byte 0x01 ends as
    // 0xC0C1, and empty input stays 0.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
  }
  return crc;
}

std::optional<std::uint8_t> CSSCANProtocol::dlc(int dataLength, bool isFD) noexcept {
  if (dataLength < 0) return std::nullopt;
  if (!isFD) return dataLength <= 8 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(dataLength)) : std::nullopt;
  // The code is the table index of an exact match, so a count between two entries, such as 9,
  // gives nothing.
  for (std::size_t code = 0; code < CANCore::CANFrame::fdDataLengths.size(); ++code) {
    if (CANCore::CANFrame::fdDataLengths[code] == dataLength) return static_cast<std::uint8_t>(code);
  }
  return std::nullopt;
}

bool CSSCANProtocol::matches(std::uint16_t vendor, std::uint16_t product) noexcept {
  for (const auto& m : deviceIDs) {
    if (m.vendor == vendor && m.product == product) return true;
  }
  return false;
}

std::optional<std::string> CSSCANProtocol::model(std::uint16_t vendor, std::uint16_t product) {
  for (const auto& m : deviceIDs) {
    if (m.vendor == vendor && m.product == product) return std::string(m.name);
  }
  return std::nullopt;
}

}  // namespace CSSCAN
