#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

struct udev;
struct udev_device;
struct udev_monitor;

namespace Platform {

/// What the drivers read of one attached USB device (a udev "usb_device").
struct USBDeviceRecord {
  std::string sysPath;                      ///< the sysfs path: the device's identity while attached
  std::string devNode;                      ///< /dev/bus/usb/BBB/DDD, empty when unknown
  std::uint16_t vendorID = 0;               ///< 0 when missing or not a number
  std::uint16_t productID = 0;              ///< 0 when missing or not a number
  std::optional<std::uint32_t> locationID;  ///< absent when the port path is unknown
  std::optional<std::string> serialNumber;  ///< absent when the device publishes none
  std::uint32_t busNumber = 0;
  std::uint32_t deviceAddress = 0;
  std::uint64_t handle = 0;                 ///< (bus << 32) | address; 0 when either is unknown

  friend bool operator==(const USBDeviceRecord&, const USBDeviceRecord&) = default;
};

/// One udev context (RAII). Cheap to make; not shared between threads.
class UDev {
 public:
  /// Throws std::runtime_error when libudev cannot make a context.
  UDev();
  ~UDev();
  UDev(const UDev&) = delete;
  UDev& operator=(const UDev&) = delete;

  /// Every attached USB device with this identity, in sysfs order.
  std::vector<USBDeviceRecord> usbDevices(std::uint16_t vendorID, std::uint16_t productID);
  /// Every attached USB device.
  std::vector<USBDeviceRecord> usbDevices();
  /// The first attached device with this identity (and location, when one is given).
  std::optional<USBDeviceRecord> findUSBDevice(std::uint16_t vendorID, std::uint16_t productID,
                                               std::optional<std::uint32_t> locationID);
  /// The device node of the serial port that belongs to a USB device (a "tty" descendant of it,
  /// e.g. /dev/ttyACM0 or /dev/ttyUSB0); nothing when the device is gone or has none.
  std::optional<std::string> serialNode(const USBDeviceRecord& device);

  /// Reads a record from a udev device of type usb_device (sysfs attributes first, then the
  /// properties a removal event still carries).
  static USBDeviceRecord readRecord(udev_device* device);

  udev* handle() const noexcept { return udev_; }

 private:
  udev* udev_ = nullptr;
};

/// Watches USB device arrivals and removals through a udev monitor. `next` blocks until an event,
/// the deadline, a stop request or `close`; every wait is woken at once by `close`.
class USBDeviceWatcher {
 public:
  enum class Action { added, removed };
  /// What the watcher reports.
  enum class Scope {
    usbDevices,                ///< arrivals and removals of USB devices
    usbDevicesAndSerialPorts,  ///< also the arrival of a serial port (tty) below a USB device
  };
  struct Event {
    Action action = Action::added;
    /// The USB device; for a serial port's arrival, the USB device the port belongs to.
    USBDeviceRecord device;
    /// The event is the arrival of a serial port below `device`, not of the device itself.
    bool serialPort = false;
    friend bool operator==(const Event&, const Event&) = default;
  };

  /// Throws std::runtime_error when the monitor cannot be made.
  explicit USBDeviceWatcher(Scope scope = Scope::usbDevices);
  ~USBDeviceWatcher();
  USBDeviceWatcher(const USBDeviceWatcher&) = delete;
  USBDeviceWatcher& operator=(const USBDeviceWatcher&) = delete;

  /// A `deadline` of `time_point::max()` is none: the wait then ends only by an event, a stop
  /// request or `close`, and the thread is not woken in between.
  std::optional<Event> next(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});
  /// Wakes every waiting `next` for good; later calls return nothing at once.
  void close() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Platform
