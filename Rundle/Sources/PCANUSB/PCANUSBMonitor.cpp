/*
 * Ties the shared USB hot-plug monitor to one adapter identity: table() fills in the IDs, name
 * prefix, model and capabilities, and both the one-shot listing and the constructors hand that
 * table to the base class, so the two describe an adapter alike.
 */
#include "PCANUSB/PCANUSBMonitor.h"

#include "PCANUSB/PCANUSBDevice.h"

namespace PCANUSB {

AdapterChannel::USBMonitorTable PCANUSBMonitor::table(std::uint16_t vendorID, std::uint16_t productID) {
  AdapterChannel::USBMonitorTable table;
  table.deviceIDs = {{vendorID, productID}};
  table.namePrefix = "pcan";
  table.model = "PCAN-USB";
  table.capabilities = PCANUSBDevice::deviceCapabilities();
  return table;
}

std::vector<CANCore::CANDeviceInfo> PCANUSBMonitor::connectedDevices(std::uint16_t vendorID, std::uint16_t productID) {
  return USBHotplugMonitor::connectedDevices(table(vendorID, productID));
}

PCANUSBMonitor::PCANUSBMonitor(std::uint16_t vendorID, std::uint16_t productID)
    : USBHotplugMonitor(table(vendorID, productID)) {}

PCANUSBMonitor::PCANUSBMonitor() : PCANUSBMonitor(PCANUSBDevice::usbVendorID, PCANUSBDevice::usbProductID) {}

}  // namespace PCANUSB
