#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

/// The adapter handle of a USB device: (bus number << 32) | device address.
std::uint64_t usbHandle(std::uint32_t busNumber, std::uint32_t deviceAddress) noexcept;

/// The location ID of a USB port: the bus number in the top byte, then one
/// 4-bit nibble per port of the path from the root hub, first port highest (ports above 15 count as
/// 15; at most six levels are kept).
std::uint32_t usbLocationID(std::uint32_t busNumber, std::span<const std::uint8_t> portPath) noexcept;

/// The port path of a sysfs USB device name such as "1-2.3" (bus 1, ports 2 then 3). Nothing for a
/// root hub ("usb1") or a name that is not a device's.
std::optional<std::vector<std::uint8_t>> usbPortPath(std::string_view sysName);

/// A driver's device name: the prefix, then the upper 16 bits of the location as four lower-case
/// hexadecimal digits; the prefix alone without a location.
std::string usbDeviceName(std::string_view prefix, std::optional<std::uint32_t> locationID);

}  // namespace Platform
