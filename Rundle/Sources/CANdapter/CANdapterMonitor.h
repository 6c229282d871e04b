#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AdapterChannel/USBHotplugMonitor.h"
#include "CANCore/CANDevice.h"

namespace CANdapter {

/// The hot-plug monitor of the CANdapter: the serial bridge's vendor with the adapter's products
/// only (other devices of that vendor are never reported), names "cand" plus the location, model
/// "CANdapter". A device is reported once its serial port exists.
class CANdapterMonitor final : public AdapterChannel::USBHotplugMonitor {
 public:
  static constexpr std::uint16_t usbVendorID = 0x0403;
  /// The adapter's products (0x6015, 0x9F80).
  static const std::set<std::uint16_t>& usbProductIDs();
  /// The monitor's table for a vendor and its products.
  static AdapterChannel::USBMonitorTable table(std::uint16_t vendorID, const std::set<std::uint16_t>& productIDs);
  /// Every attached device of the vendor with one of the products and a serial port.
  static std::vector<CANCore::CANDeviceInfo> connectedDevices(std::uint16_t vendorID,
                                                              const std::set<std::uint16_t>& productIDs);
  /// The serial device node of the adapter `info` describes; nothing when it is gone or has none.
  static std::optional<std::string> serialPath(const CANCore::CANDeviceInfo& info);

  explicit CANdapterMonitor(std::uint16_t vendorID = usbVendorID, const std::set<std::uint16_t>& productIDs = usbProductIDs());
};

}  // namespace CANdapter
