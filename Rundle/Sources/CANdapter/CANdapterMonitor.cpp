/*
 * Configures the shared USB hot-plug monitor for the CANdapter. The constructor and the one-off
 * connectedDevices scan both go through table, so they match devices and describe them in the same
 * way.
 */
#include "CANdapter/CANdapterMonitor.h"

#include "CANdapter/CANdapterDevice.h"
#include "CANdapter/Protocol/SLCANProtocol.h"

namespace CANdapter {

const std::set<std::uint16_t>& CANdapterMonitor::usbProductIDs() { return SLCANProtocol::productIDs(); }

AdapterChannel::USBMonitorTable CANdapterMonitor::table(std::uint16_t vendorID, const std::set<std::uint16_t>& productIDs) {
  AdapterChannel::USBMonitorTable table;
  // One entry per product, all with the same vendor; an empty product set leaves the list empty.
  for (const std::uint16_t product : productIDs) table.deviceIDs.push_back({vendorID, product});
  table.namePrefix = "cand";
  table.model = "CANdapter";
  // Taken from the device class, so a listed adapter and an opened one report the same
  // capabilities.
  table.capabilities = CANdapterDevice::deviceCapabilities();
  table.serialPort = true;
  return table;
}

std::vector<CANCore::CANDeviceInfo> CANdapterMonitor::connectedDevices(std::uint16_t vendorID,
                                                                       const std::set<std::uint16_t>& productIDs) {
  return USBHotplugMonitor::connectedDevices(table(vendorID, productIDs));
}

std::optional<std::string> CANdapterMonitor::serialPath(const CANCore::CANDeviceInfo& info) {
  return USBHotplugMonitor::serialPath(info);
}

CANdapterMonitor::CANdapterMonitor(std::uint16_t vendorID, const std::set<std::uint16_t>& productIDs)
    : USBHotplugMonitor(table(vendorID, productIDs)) {}

}  // namespace CANdapter
