/*
 * Configures the shared USB hot-plug monitor for the CSS adapters. The constructor and the
 * connectedDevices scan both build their settings through table, while the protocol's model list
 * supplies the default identities and the model names.
 */
#include "CSSCAN/CSSCANMonitor.h"

#include <utility>

#include "CSSCAN/CSSCANDevice.h"
#include "CSSCAN/Protocol/CSSCANProtocol.h"

namespace CSSCAN {

std::vector<AdapterChannel::USBDeviceID> CSSCANMonitor::usbDeviceIDs() {
  return AdapterChannel::deviceIDsOf(CSSCANProtocol::deviceIDs);
}

bool CSSCANMonitor::handles(std::uint16_t vendor, std::uint16_t product) noexcept {
  return CSSCANProtocol::matches(vendor, product);
}

// The identities decide what is watched; the model names are loaded in full whatever identities
// are passed. An identity missing from the model list can thus still be watched, under the default
// model name.
AdapterChannel::USBMonitorTable CSSCANMonitor::table(std::vector<AdapterChannel::USBDeviceID> deviceIDs) {
  AdapterChannel::USBMonitorTable table;
  table.deviceIDs = std::move(deviceIDs);
  table.namePrefix = "cssc";
  table.model = "CANmod";
  for (const auto& model : CSSCANProtocol::deviceIDs) {
    table.models.push_back({{model.vendor, model.product}, std::string(model.name)});
  }
  // Shared with the device class so that listing and opening an adapter agree.
  table.capabilities = CSSCANDevice::deviceCapabilities();
  table.serialPort = true;
  return table;
}

std::vector<CANCore::CANDeviceInfo> CSSCANMonitor::connectedDevices(std::vector<AdapterChannel::USBDeviceID> deviceIDs) {
  return USBHotplugMonitor::connectedDevices(table(std::move(deviceIDs)));
}

std::optional<std::string> CSSCANMonitor::serialPath(const CANCore::CANDeviceInfo& info) {
  return USBHotplugMonitor::serialPath(info);
}

CSSCANMonitor::CSSCANMonitor(std::vector<AdapterChannel::USBDeviceID> deviceIDs)
    : USBHotplugMonitor(table(std::move(deviceIDs))) {}

}  // namespace CSSCAN
