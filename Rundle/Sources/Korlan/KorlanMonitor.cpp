/*
 * Describes the adapter to the shared USB hot-plug monitor; one table serves both the one-off
 * listing and the running monitor, so both work from the same description.
 */
#include "Korlan/KorlanMonitor.h"

#include "Korlan/KorlanDevice.h"

namespace Korlan {

AdapterChannel::USBMonitorTable KorlanMonitor::table(std::uint16_t vendorID, std::uint16_t productID) {
  AdapterChannel::USBMonitorTable table;
  table.deviceIDs = {{vendorID, productID}};
  table.namePrefix = "korl";
  table.model = "Korlan USB2CAN";
  // Comes from a static function, so no adapter has to be opened for it.
  table.capabilities = KorlanDevice::deviceCapabilities();
  return table;
}

std::vector<CANCore::CANDeviceInfo> KorlanMonitor::connectedDevices(std::uint16_t vendorID, std::uint16_t productID) {
  return USBHotplugMonitor::connectedDevices(table(vendorID, productID));
}

KorlanMonitor::KorlanMonitor(std::uint16_t vendorID, std::uint16_t productID)
    : USBHotplugMonitor(table(vendorID, productID)) {}

}  // namespace Korlan
