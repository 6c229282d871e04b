#pragma once

#include <optional>
#include <string>
#include <vector>

#include "AdapterChannel/USBHotplugMonitor.h"
#include "CANCore/CANDevice.h"
#include "Rundle/USBDeviceScan.h"

namespace Rundle {

/// Why an attached USB device that looks like an adapter shows no bus: a kind of device no driver
/// can drive, with the attached devices of that kind (at least one when made by `classify`).
struct CANDiscoveryHint {
  enum class Kind {
    stm32InDFUMode,            ///< STM32 chips in their ROM bootloader's firmware-update mode
    unsupportedSerialAdapter,  ///< CH340 USB-serial bridges
  };

  Kind kind = Kind::stm32InDFUMode;
  std::vector<USBDeviceIdentity> devices;

  static constexpr AdapterChannel::USBDeviceID stm32DFU{0x0483, 0xDF11};
  static constexpr AdapterChannel::USBDeviceID ch340Serial{0x1A86, 0x7523};
  /// The identities the hints recognise, STM32 first.
  static std::vector<AdapterChannel::USBDeviceID> recognisedDeviceIDs();

  static CANDiscoveryHint stm32InDFUMode(std::vector<USBDeviceIdentity> devices) {
    return {Kind::stm32InDFUMode, std::move(devices)};
  }
  static CANDiscoveryHint unsupportedSerialAdapter(std::vector<USBDeviceIdentity> devices) {
    return {Kind::unsupportedSerialAdapter, std::move(devices)};
  }

  /// At most one hint per kind, the STM32 hint first; other identities are ignored.
  static std::vector<CANDiscoveryHint> classify(const std::vector<USBDeviceIdentity>& attachedUSBDevices);
  /// The first hint for the attached devices when no CAN device was found; otherwise none.
  static std::optional<CANDiscoveryHint> diagnose(const std::vector<CANCore::CANDeviceInfo>& canDevices,
                                                  const std::vector<USBDeviceIdentity>& attachedUSBDevices);

  /// The hint in the user's language: one sentence naming the devices, a blank, the explanation.
  std::string message() const;

  friend bool operator==(const CANDiscoveryHint&, const CANDiscoveryHint&) = default;
};

}  // namespace Rundle
