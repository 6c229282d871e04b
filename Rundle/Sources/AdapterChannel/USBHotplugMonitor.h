#pragma once

// The hot-plug monitor every USB adapter driver shares, configured by a table.
//
// A driver's monitor is a table and a constructor:
//
//   AdapterChannel::USBMonitorTable PCANUSBMonitor::table(std::uint16_t vendorID, std::uint16_t productID) {
//     AdapterChannel::USBMonitorTable table;
//     table.deviceIDs = {{vendorID, productID}};
//     table.namePrefix = "pcan";
//     table.model = "PCAN-USB";
//     table.capabilities = PCANUSBDevice::deviceCapabilities();
//     return table;
//   }
//   PCANUSBMonitor::PCANUSBMonitor(std::uint16_t vendorID, std::uint16_t productID)
//       : USBHotplugMonitor(table(vendorID, productID)) {}
//
// A serial adapter sets `serialPort = true` (its device is reported only once its tty node
// exists) and its device's open asks `USBHotplugMonitor::serialPath(info)` for that node. A driver
// with one model per identity fills `models` (the first entry whose identity matches wins, `model`
// otherwise). `connectedDevices(table)` lists what is attached now, without a running monitor.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "CANCore/CANChannel.h"
#include "CANCore/CANDevice.h"

namespace Concurrency {
template <class T>
class AsyncStream;
}

namespace Platform {
struct USBDeviceRecord;
class USBDeviceWatcher;
}  // namespace Platform

namespace AdapterChannel {

/// A USB vendor/product pair.
struct USBDeviceID {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  friend bool operator==(const USBDeviceID&, const USBDeviceID&) = default;
};

/// The vendor and product IDs of a driver's table of models (anything with `vendor` and `product`).
template <typename Models>
std::vector<USBDeviceID> deviceIDsOf(const Models& models) {
  std::vector<USBDeviceID> ids;
  for (const auto& model : models) ids.push_back({model.vendor, model.product});
  return ids;
}

/// The model text of one identity.
struct USBModelName {
  USBDeviceID id;
  std::string model;
  friend bool operator==(const USBModelName&, const USBModelName&) = default;
};

/// What one driver's monitor watches and how it describes a device.
struct USBMonitorTable {
  /// The identities watched, in matching order; every other USB device is ignored.
  std::vector<USBDeviceID> deviceIDs;
  /// The device name's prefix ("cnbl"); the name adds the location's upper 16 bits as "%04x".
  std::string namePrefix;
  /// The model text of every device, unless `models` names its identity.
  std::string model;
  /// Model texts by identity, tested in order before `model`.
  std::vector<USBModelName> models;
  /// The capabilities put into every device description (the driver's `deviceCapabilities()`).
  CANCore::CANChannelCapabilities capabilities;
  /// The adapter is a USB serial port: a device is reported only once its tty node exists.
  bool serialPort = false;

  /// Whether the pair is one of `deviceIDs`.
  bool handles(std::uint16_t vendor, std::uint16_t product) const noexcept;
  /// The model text of a device with this identity.
  std::string modelFor(std::uint16_t vendor, std::uint16_t product) const;

  friend bool operator==(const USBMonitorTable&, const USBMonitorTable&) = default;
};

/// Watches the USB devices of one driver's identities and reports each arrival and removal as a
/// `CANDeviceEvent`: the devices already attached at `start()` first, each once, then every later
/// arrival and removal. A removal carries the description remembered at arrival; a removal of a
/// device never reported yields nothing. The stream keeps the newest 64 events.
///
/// Descriptions: the name is the prefix plus the location's upper 16 bits ("cnbl0112" for port
/// path 1-1.2; the prefix alone without a location), the handle is (bus << 32) | address, the
/// vendor, product and serial number come from the USB device.
///
/// Thread-safety: `start` and `stop` may be called from any thread (not from the consumer of
/// `events` while it holds up the stream: they never wait for it). The watching runs on the
/// monitor's own thread; `start` returns at once, listening already: the attached devices are
/// reported from that thread shortly after, and no arrival after `start` returned is missed. `stop` ends the thread, yields no removals and finishes the stream; a
/// stopped monitor is not started again. Destruction stops.
class USBHotplugMonitor : public CANCore::CANMonitor {
 public:
  static constexpr std::size_t eventBufferLimit = 64;

  explicit USBHotplugMonitor(USBMonitorTable table);
  ~USBHotplugMonitor() override;

  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> events() override;
  /// Begins watching; a second start, and a start after stop, do nothing.
  void start() override;
  /// Stops watching and finishes the stream; does nothing when not running.
  void stop() override;

  const USBMonitorTable& table() const noexcept { return table_; }

  /// The description `table` gives a USB device.
  static CANCore::CANDeviceInfo describe(const USBMonitorTable& table, const Platform::USBDeviceRecord& device);
  /// Every attached device the table takes (for a serial table, only those whose tty exists).
  static std::vector<CANCore::CANDeviceInfo> connectedDevices(const USBMonitorTable& table);
  /// The device node of the serial port of the USB device `info` describes (same identity and,
  /// when it has one, location); nothing when that device is gone or has no serial port.
  static std::optional<std::string> serialPath(const CANCore::CANDeviceInfo& info);

 protected:
  /// Runs on the monitor's thread once the watcher listens, before the attached devices are read.
  /// A subclass that overrides it stops the monitor in its own destructor.
  virtual void willEnumerate() {}

 private:
  struct State;
  void run(Platform::USBDeviceWatcher* watcher, std::stop_token stop);

  const USBMonitorTable table_;
  const std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> events_;
  std::unique_ptr<State> state_;
};

}  // namespace AdapterChannel
