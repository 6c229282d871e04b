#pragma once

#include <cstdint>
#include <vector>

#include "AdapterChannel/USBHotplugMonitor.h"
#include "CANCore/CANDevice.h"

namespace PCANUSB {

/// The hot-plug monitor of the PCAN-USB adapters: names "pcan" plus the location, model
/// "PCAN-USB".
class PCANUSBMonitor final : public AdapterChannel::USBHotplugMonitor {
 public:
  /// The monitor's table for this identity.
  static AdapterChannel::USBMonitorTable table(std::uint16_t vendorID, std::uint16_t productID);
  /// Every attached adapter with this identity.
  static std::vector<CANCore::CANDeviceInfo> connectedDevices(std::uint16_t vendorID, std::uint16_t productID);

  PCANUSBMonitor(std::uint16_t vendorID, std::uint16_t productID);
  /// The PCAN-USB identity, 0C72:000C.
  PCANUSBMonitor();
};

}  // namespace PCANUSB
