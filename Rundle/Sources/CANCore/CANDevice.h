#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "CANCore/CANChannelCapabilities.h"

namespace CANCore {

/// A discovered device.
struct CANDeviceInfo {
  std::string name;
  std::string model;
  std::uint16_t vendorID = 0;
  std::uint16_t productID = 0;
  std::optional<std::uint32_t> locationID;
  std::optional<std::string> serialNumber;
  std::uint64_t handle = 0;
  CANChannelCapabilities capabilities;

  CANDeviceInfo() = default;
  CANDeviceInfo(std::string name, std::string model, std::uint16_t vendorID, std::uint16_t productID,
                std::optional<std::uint32_t> locationID, std::optional<std::string> serialNumber,
                std::uint64_t handle, CANChannelCapabilities capabilities = {});

  /// Whether a text the user typed names this device: its name or serial number in any letter
  /// case, or its location ID as "%08x", "0x%08x", "%x" or "%04x" of the upper 16 bits.
  bool matches(std::string_view selector) const;

  friend bool operator==(const CANDeviceInfo&, const CANDeviceInfo&) = default;
};

/// A device's arrival or removal.
struct CANDeviceEvent {
  enum class Kind { connected, disconnected };

  Kind kind = Kind::connected;
  CANDeviceInfo device;

  static CANDeviceEvent connected(CANDeviceInfo info) { return {Kind::connected, std::move(info)}; }
  static CANDeviceEvent disconnected(CANDeviceInfo info) { return {Kind::disconnected, std::move(info)}; }

  friend bool operator==(const CANDeviceEvent&, const CANDeviceEvent&) = default;
};

}  // namespace CANCore
