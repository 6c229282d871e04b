/*
 * Picks a driver by a device's USB vendor and product and opens the device through it. A fixed
 * table holds a test and an open function per driver; openChannel asks the tests in table order,
 * and when none accepts the identity it throws.
 */
#include "Rundle/CANDeviceFactory.h"

#include <vector>

#include "CANCore/CANError.h"
#include "CANCore/CANLocalization.h"
#include "CANable/CANableDevice.h"
#include "CANable/CANableMonitor.h"
#include "CANdapter/CANdapterDevice.h"
#include "CANdapter/CANdapterMonitor.h"
#include "CSSCAN/CSSCANDevice.h"
#include "CSSCAN/CSSCANMonitor.h"
#include "Concurrency/Immortal.h"
#include "Korlan/KorlanDevice.h"
#include "Korlan/KorlanMonitor.h"
#include "PCANUSB/PCANUSBDevice.h"
#include "Rundle/Strings.h"

namespace Rundle {

namespace {

/// One driver: whether it serves an identity, and how it opens a device.
struct Driver {
  // Plain function pointers: lambdas without captures and static functions convert to them, so a
  // table entry carries no state.
  bool (*serves)(std::uint16_t vendor, std::uint16_t product);
  std::unique_ptr<CANCore::CANChannel> (*open)(const CANCore::CANDeviceInfo& info);
};

// Gives each driver's open the same signature, so that its address fits Driver::open.
template <class Device>
std::unique_ptr<CANCore::CANChannel> openDevice(const CANCore::CANDeviceInfo& info) {
  return Device::open(info);
}

/// The drivers in the order a device's identity is tested; the first that serves it opens it.
/// One line per driver: CANdapter, Korlan USB2CAN, PCAN-USB, gs_usb, CSS.
const std::vector<Driver>& drivers() {
  // The order matters only where two drivers accept the same identity: the earlier one gets the
  // device.
  static const Concurrency::Immortal<std::vector<Driver>> table(std::vector<Driver>{
      {[](std::uint16_t vendor, std::uint16_t product) {
         return vendor == CANdapter::CANdapterMonitor::usbVendorID &&
                CANdapter::CANdapterMonitor::usbProductIDs().contains(product);
       },
       &openDevice<CANdapter::CANdapterDevice>},
      {[](std::uint16_t vendor, std::uint16_t product) {
         return vendor == Korlan::KorlanMonitor::usbVendorID && product == Korlan::KorlanMonitor::usbProductID;
       },
       &openDevice<Korlan::KorlanDevice>},
      {[](std::uint16_t vendor, std::uint16_t product) {
         return vendor == PCANUSB::PCANUSBDevice::usbVendorID && product == PCANUSB::PCANUSBDevice::usbProductID;
       },
       &openDevice<PCANUSB::PCANUSBDevice>},
      {&CANable::CANableMonitor::handles, &openDevice<CANable::CANableDevice>},
      {&CSSCAN::CSSCANMonitor::handles, &openDevice<CSSCAN::CSSCANDevice>},
  });
  return table.get();
}

}  // namespace

std::unique_ptr<CANCore::CANChannel> openChannel(const CANCore::CANDeviceInfo& info) {
  for (const auto& driver : drivers()) {
    // The search ends at the first match even when its open throws; no later driver is tried.
    if (driver.serves(info.vendorID, info.productID)) return driver.open(info);
  }
  // The numbers are padded to four hex digits: vendor 0xAB with product 0x1 reads 00AB:0001.
  throw CANCore::CANException(CANCore::CANError::notSupported(
      CANCore::CANLocalization::format(Strings::domain, Strings::noDriverFormat, info.vendorID, info.productID)));
}

}  // namespace Rundle
