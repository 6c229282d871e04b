/*
 * Turns the driver registry's hints about attached USB devices into plain values in two steps.
 * driverRegistry() runs the scan and formats each device as text; attached() calls whichever
 * source it is given and reduces each hint to a kind, a device count and the message. The device
 * texts are dropped in that second step, and no result is cached here, so each call with the
 * default source scans again.
 */
#include "PellixBroker/UndrivableDevices.h"

#include "CANCore/CANLocalization.h"
#include "PellixBroker/ModuleStrings.h"
#include "Rundle/AnyCANMonitor.h"

namespace PellixBroker {

std::string UndrivableDevice::summary() const {
  switch (kind) {
    case Kind::firmwareUpdateMode:
      return modulePlural("%lld devices are in firmware-update mode (DFU)", count);
    case Kind::unsupportedSerialAdapter:
      break;
  }
  return modulePlural("%lld USB-serial devices are attached that Pellix can’t drive", count);
}

std::vector<DiscoveryHint> UndrivableDevices::noDriverRegistry() { return {}; }

std::vector<DiscoveryHint> UndrivableDevices::driverRegistry() {
  std::vector<DiscoveryHint> result;
  for (const auto& hint : Rundle::AnyCANMonitor::undrivableDeviceHints()) {
    DiscoveryHint entry;
    // Two-way choice: a registry kind other than the DFU one is reported as an unsupported serial
    // adapter.
    entry.kind = hint.kind == Rundle::CANDiscoveryHint::Kind::stm32InDFUMode ? DiscoveryHint::Kind::stm32InDFUMode
                                                                             : DiscoveryHint::Kind::unsupportedSerialAdapter;
    for (const auto& device : hint.devices) {
      std::string text = CANCore::CANLocalization::fill("USB %04X:%04X", device.vendorID, device.productID);
      // The location is optional, so a device without one keeps only its vendor and product IDs.
      if (device.locationID) text += CANCore::CANLocalization::fill(", location 0x%08X", *device.locationID);
      entry.devices.push_back(std::move(text));
    }
    entry.message = hint.message();
    result.push_back(std::move(entry));
  }
  return result;
}

std::vector<UndrivableDevice> UndrivableDevices::attached(const HintSource& source) {
  std::vector<UndrivableDevice> result;
  // Calling an empty std::function would throw std::bad_function_call; an empty source counts as
  // no devices.
  if (!source) return result;
  for (const auto& hint : source()) {
    UndrivableDevice device;
    device.kind = hint.kind == DiscoveryHint::Kind::stm32InDFUMode ? UndrivableDevice::Kind::firmwareUpdateMode
                                                                    : UndrivableDevice::Kind::unsupportedSerialAdapter;
    device.count = static_cast<std::int64_t>(hint.devices.size());
    device.message = hint.message;
    result.push_back(std::move(device));
  }
  return result;
}

}  // namespace PellixBroker
