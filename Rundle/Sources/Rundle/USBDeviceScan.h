#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "AdapterChannel/USBHotplugMonitor.h"

namespace Rundle {

/// One attached USB device as the scan sees it.
struct USBDeviceIdentity {
  std::uint16_t vendorID = 0;
  std::uint16_t productID = 0;
  std::optional<std::uint32_t> locationID;  ///< absent when the device publishes none

  friend bool operator==(const USBDeviceIdentity&, const USBDeviceIdentity&) = default;
};

/// A one-shot query of the attached USB devices.
struct USBDeviceScan {
  /// Every attached USB device with one of these identities, identity by identity in list order.
  /// Nothing when udev cannot be asked. Any thread; keeps no state.
  static std::vector<USBDeviceIdentity> attachedDevices(const std::vector<AdapterChannel::USBDeviceID>& matching);
};

}  // namespace Rundle
