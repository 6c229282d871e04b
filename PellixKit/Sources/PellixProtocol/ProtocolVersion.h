#pragma once
// The protocol version both sides exchange in hello and helloAck.

#include <compare>
#include <cstdint>
#include <string>

namespace PellixProtocol {

struct ProtocolVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;

  constexpr ProtocolVersion() = default;
  constexpr ProtocolVersion(std::uint8_t major_, std::uint8_t minor_) : major(major_), minor(minor_) {}
  // From the 16-bit wire form: major in the high byte, minor in the low byte.
  static constexpr ProtocolVersion fromWire(std::uint16_t wire) {
    return ProtocolVersion(static_cast<std::uint8_t>(wire >> 8), static_cast<std::uint8_t>(wire & 0xFF));
  }
  constexpr std::uint16_t wire() const { return static_cast<std::uint16_t>((major << 8) | minor); }

  // Same major version; the minors do not matter.
  constexpr bool isCompatible(const ProtocolVersion& other) const { return major == other.major; }

  // "2.8"
  std::string description() const;

  // Ordered by major, then minor (the member order).
  constexpr auto operator<=>(const ProtocolVersion&) const = default;
  constexpr bool operator==(const ProtocolVersion&) const = default;
};

}  // namespace PellixProtocol
