#pragma once

#include <cstdint>
#include <vector>

#include "AdapterChannel/USBHotplugMonitor.h"
#include "CANCore/CANDevice.h"

namespace CANable {

/// The hot-plug monitor of the gs_usb adapters: names "cnbl" plus the location, model "CANable".
class CANableMonitor final : public AdapterChannel::USBHotplugMonitor {
 public:
  /// The identities the driver serves, in matching order.
  static std::vector<AdapterChannel::USBDeviceID> usbDeviceIDs();
  /// Whether the pair is one of `usbDeviceIDs()`.
  static bool handles(std::uint16_t vendor, std::uint16_t product) noexcept;
  /// The monitor's table for these identities.
  static AdapterChannel::USBMonitorTable table(std::vector<AdapterChannel::USBDeviceID> deviceIDs);
  /// Every attached device with one of these identities.
  static std::vector<CANCore::CANDeviceInfo> connectedDevices(std::vector<AdapterChannel::USBDeviceID> deviceIDs);

  explicit CANableMonitor(std::vector<AdapterChannel::USBDeviceID> deviceIDs = usbDeviceIDs());
};

}  // namespace CANable
