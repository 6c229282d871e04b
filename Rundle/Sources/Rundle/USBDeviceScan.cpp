/*
 * Asks udev for the devices of each wanted identity in turn and copies their identity and
 * location.
 */
#include "Rundle/USBDeviceScan.h"

#include <stdexcept>

#include "Platform/UDev.h"

namespace Rundle {

std::vector<USBDeviceIdentity> USBDeviceScan::attachedDevices(const std::vector<AdapterChannel::USBDeviceID>& matching) {
  std::vector<USBDeviceIdentity> result;
  try {
    Platform::UDev udev;
    for (const auto& id : matching) {
      // An identity listed twice in matching yields its devices twice.
      for (const auto& device : udev.usbDevices(id.vendor, id.product)) {
        result.push_back({device.vendorID, device.productID, device.locationID});
      }
    }
  } catch (const std::runtime_error&) {
    // No udev context: a failed scan finds nothing.
  }
  return result;
}

}  // namespace Rundle
