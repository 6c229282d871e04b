#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AdapterChannel/USBHotplugMonitor.h"
#include "CANCore/CANDevice.h"

namespace CSSCAN {

/// The hot-plug monitor of the CSS adapters: names "cssc" plus the location, the model from the
/// model table ("CANmod" for any identity it does not name). A device is reported once its serial
/// port exists.
class CSSCANMonitor final : public AdapterChannel::USBHotplugMonitor {
 public:
  /// The identities of the model table, in its order.
  static std::vector<AdapterChannel::USBDeviceID> usbDeviceIDs();
  /// Whether the pair is in the model table.
  static bool handles(std::uint16_t vendor, std::uint16_t product) noexcept;
  /// The monitor's table for these identities.
  static AdapterChannel::USBMonitorTable table(std::vector<AdapterChannel::USBDeviceID> deviceIDs);
  /// Every attached device with one of these identities and a serial port.
  static std::vector<CANCore::CANDeviceInfo> connectedDevices(std::vector<AdapterChannel::USBDeviceID> deviceIDs);
  /// The serial device node of the adapter `info` describes; nothing when it is gone or has none.
  static std::optional<std::string> serialPath(const CANCore::CANDeviceInfo& info);

  explicit CSSCANMonitor(std::vector<AdapterChannel::USBDeviceID> deviceIDs = usbDeviceIDs());
};

}  // namespace CSSCAN
