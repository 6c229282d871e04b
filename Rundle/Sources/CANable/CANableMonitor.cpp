/*
 * Describes the gs_usb adapters to the generic USB hot-plug monitor. The constructor and the
 * static connectedDevices both pass the result of table to the base class, so they work from the
 * same prefix, model and capabilities.
 */
#include "CANable/CANableMonitor.h"

#include <utility>

#include "CANable/CANableDevice.h"
#include "CANable/Protocol/GSUSBProtocol.h"

namespace CANable {

std::vector<AdapterChannel::USBDeviceID> CANableMonitor::usbDeviceIDs() {
  return AdapterChannel::deviceIDsOf(GSUSBProtocol::deviceIDs);
}

// Checks the driver's fixed identity list; a custom list given to the constructor does not change
// the answer.
bool CANableMonitor::handles(std::uint16_t vendor, std::uint16_t product) noexcept {
  return GSUSBProtocol::matches(vendor, product);
}

AdapterChannel::USBMonitorTable CANableMonitor::table(std::vector<AdapterChannel::USBDeviceID> deviceIDs) {
  AdapterChannel::USBMonitorTable table;
  table.deviceIDs = std::move(deviceIDs);
  table.namePrefix = "cnbl";
  table.model = "CANable";
  table.capabilities = CANableDevice::deviceCapabilities();
  return table;
}

std::vector<CANCore::CANDeviceInfo> CANableMonitor::connectedDevices(std::vector<AdapterChannel::USBDeviceID> deviceIDs) {
  return USBHotplugMonitor::connectedDevices(table(std::move(deviceIDs)));
}

CANableMonitor::CANableMonitor(std::vector<AdapterChannel::USBDeviceID> deviceIDs)
    : USBHotplugMonitor(table(std::move(deviceIDs))) {}

}  // namespace CANable
