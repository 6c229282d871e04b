/*
 * Turns bus numbers, port paths and sysfs names into compact identifiers. The functions keep no
 * state and build on each other: the ports from usbPortPath feed usbLocationID, whose upper half
 * usbDeviceName appends to a prefix.
 */
#include "Platform/USBIdentity.h"

#include <charconv>

namespace Platform {

std::uint64_t usbHandle(std::uint32_t busNumber, std::uint32_t deviceAddress) noexcept {
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<std::uint64_t>(busNumber) << 32 | deviceAddress;
}

std::uint32_t usbLocationID(std::uint32_t busNumber, std::span<const std::uint8_t> portPath) noexcept {
  std::uint32_t location = (busNumber & 0xFF) << 24;
  int shift = 20;
  for (std::uint8_t port : portPath) {
    // The shift runs from 20 down to 0, so a seventh port is dropped. Bus 3 with ports 1 and 17
    // gives 0x031F0000.
    if (shift < 0) break;
    location |= static_cast<std::uint32_t>(port > 15 ? 15 : port) << shift;
    shift -= 4;
  }
  return location;
}

std::optional<std::vector<std::uint8_t>> usbPortPath(std::string_view sysName) {
  // "<bus>-<port>[.<port>]..." with decimal numbers; an interface suffix (":1.0") is not a device.
  const auto dash = sysName.find('-');
  if (dash == std::string_view::npos || dash == 0 || sysName.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned bus = 0;
  auto [busEnd, busErr] = std::from_chars(sysName.data(), sysName.data() + dash, bus);
  if (busErr != std::errc{} || busEnd != sysName.data() + dash) return std::nullopt;
  std::vector<std::uint8_t> ports;
  std::string_view rest = sysName.substr(dash + 1);
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    unsigned port = 0;
    auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), port);
    // An empty part, as in "1-2." or "1-2..3", rejects the whole name, as does a port that would
    // not fit a byte.
    if (part.empty() || err != std::errc{} || end != part.data() + part.size() || port > 255) return std::nullopt;
    ports.push_back(static_cast<std::uint8_t>(port));
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return ports;
}

std::string usbDeviceName(std::string_view prefix, std::optional<std::uint32_t> locationID) {
  std::string name(prefix);
  if (!locationID) return name;
  static constexpr char digits[] = "0123456789abcdef";
  const std::uint32_t upper = *locationID >> 16;
  // Leading zeros are kept: location 0x01230000 adds "0123". Ports after the second do not show,
  // so devices deeper under the same two ports share a name.
  for (int shift = 12; shift >= 0; shift -= 4) name.push_back(digits[(upper >> shift) & 0xF]);
  return name;
}

}  // namespace Platform
