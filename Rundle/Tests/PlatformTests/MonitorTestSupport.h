#pragma once

// Devices and events as the adapter monitors' tests use them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "CANCore/CANChannel.h"
#include "CANCore/CANDevice.h"
#include "Concurrency/AsyncStream.h"
#include "UsbTestbed.h"

namespace PlatformTesting {

/// A USB device for the testbed, with the default bulk endpoints and no serial port.
inline UsbTestbed::Device usbDevice(std::string sysName, std::uint32_t devnum, std::uint16_t vendor,
                                    std::uint16_t product, std::optional<std::string> serial = {}) {
  UsbTestbed::Device d;
  d.sysName = std::move(sysName);
  d.devnum = devnum;
  d.vendor = vendor;
  d.product = product;
  d.serial = std::move(serial);
  return d;
}

/// A CANable (gs_usb) adapter for the testbed.
inline UsbTestbed::Device canable(std::string sysName, std::uint32_t devnum, std::optional<std::string> serial = {}) {
  return usbDevice(std::move(sysName), devnum, 0x1D50, 0x606F, std::move(serial));
}

/// The handle a monitor gives the testbed's device with this number (all are on bus 1).
inline std::uint64_t handle(std::uint32_t devnum) { return (std::uint64_t{1} << 32) | devnum; }

/// The monitor's next event; nothing when none comes within ten seconds.
inline std::optional<CANCore::CANDeviceEvent> nextEvent(CANCore::CANMonitor& monitor) {
  return monitor.events()->next(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

}  // namespace PlatformTesting
