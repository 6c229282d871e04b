#pragma once

#include <cstdint>
#include <vector>

#include "AdapterChannel/USBHotplugMonitor.h"
#include "CANCore/CANDevice.h"
#include "Korlan/Protocol/KorlanProtocol.h"

namespace Korlan {

/// The hot-plug monitor of the Korlan USB2CAN adapters: names "korl" plus the location, model
/// "Korlan USB2CAN".
class KorlanMonitor final : public AdapterChannel::USBHotplugMonitor {
 public:
  static constexpr std::uint16_t usbVendorID = KorlanProtocol::vendorID;
  static constexpr std::uint16_t usbProductID = KorlanProtocol::productID;

  /// The monitor's table for this identity.
  static AdapterChannel::USBMonitorTable table(std::uint16_t vendorID, std::uint16_t productID);
  /// Every attached device with this identity.
  static std::vector<CANCore::CANDeviceInfo> connectedDevices(std::uint16_t vendorID, std::uint16_t productID);

  KorlanMonitor(std::uint16_t vendorID = usbVendorID, std::uint16_t productID = usbProductID);
};

}  // namespace Korlan
