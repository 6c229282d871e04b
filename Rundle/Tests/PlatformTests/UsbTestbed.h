#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace PlatformTesting {

using Bytes = std::vector<std::uint8_t>;

/// A scripted USB device behind usbfs: answers control requests (a table of IN replies), records
/// OUT control requests and bulk OUT transfers, and completes bulk IN transfers with data the test
/// pushes. It serves the ioctls libusb uses (capabilities, claim/release, URB submit, reap and
/// discard). Unplugged, it refuses everything with ENODEV.
class ScriptedUSBDevice {
 public:
  struct ControlRequest {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    Bytes data;  // OUT data stage
    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
  };

  ScriptedUSBDevice();
  ~ScriptedUSBDevice();
  ScriptedUSBDevice(const ScriptedUSBDevice&) = delete;
  ScriptedUSBDevice& operator=(const ScriptedUSBDevice&) = delete;

  /// The reply to a vendor IN request with this bRequest.
  void setControlInReply(std::uint8_t request, Bytes reply);
  /// A control OUT request with this bRequest stalls (refused by the device).
  void stallControlOut(std::uint8_t request);
  /// Bulk OUT transfers to this endpoint take only `accepted` bytes (a short transfer).
  void shortenBulkOut(std::size_t accepted);
  /// Completes the next (or next submitted) bulk IN transfer of `endpoint` with `data`.
  void pushBulkIn(std::uint8_t endpoint, Bytes data);
  /// Claiming an interface fails with this errno (another program holds the device).
  void refuseClaim(int error);
  /// From now on everything fails with ENODEV; pending transfers complete with it.
  void unplug();

  std::vector<ControlRequest> controlRequests() const;
  std::vector<Bytes> bulkOut(std::uint8_t endpoint) const;
  bool sawIoctl(unsigned long request) const;
  /// Waits (up to 10 s) until a bulk IN transfer of `endpoint` is pending.
  bool waitForPendingIn(std::uint8_t endpoint);
  bool waitForBulkOut(std::uint8_t endpoint, std::size_t count);

  UMockdevIoctlBase* handler() const noexcept { return handler_; }

 private:
  struct Urb {
    UMockdevIoctlData* urb = nullptr;     // owned reference
    UMockdevIoctlData* buffer = nullptr;  // owned reference (may be null)
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    unsigned long clientAddress = 0;
  };
  static int onIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);
  bool handle(UMockdevIoctlClient* client);
  void completeLocked(Urb urb, int status, int actualLength);
  static void release(Urb& urb);

  UMockdevIoctlBase* handler_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::uint8_t, Bytes>> controlInReplies_;
  std::vector<std::uint8_t> stalledOut_;
  std::optional<std::size_t> bulkOutLimit_;
  std::vector<ControlRequest> controls_;
  std::vector<std::pair<std::uint8_t, Bytes>> bulkOut_;
  std::vector<unsigned long> ioctls_;
  std::deque<Urb> pendingIn_;
  std::deque<std::pair<std::uint8_t, Bytes>> queuedIn_;
  std::deque<Urb> reapable_;
  bool unplugged_ = false;
  int claimError_ = 0;
};

/// A umockdev testbed with a root hub on bus 1 and the USB devices a test adds.
class UsbTestbed {
 public:
  /// Bulk OUT 0x02 and bulk IN 0x81 (built out of line: g++ 12 misreads an initializer list
  /// here as possibly uninitialised).
  static Bytes defaultEndpoints();

  struct Device {
    std::string sysName;  // "1-2" or "1-4.1"
    std::uint32_t devnum = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::optional<std::string> serial;
    Bytes endpoints = defaultEndpoints();  // bulk endpoints of interface 0
    std::optional<std::string> ttyName;  // a serial port below interface 0 ("ttyACM0")
  };

  UsbTestbed();
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  /// Adds the device (and its interface and tty, when given); returns its sysfs path.
  std::string add(const Device& device);
  /// Adds a serial port (tty) below interface 0 of a device added before, as the kernel does
  /// after the device itself; returns the port's sysfs path.
  std::string addSerialPort(const Device& device, const std::string& ttyName);
  /// The master side of the emulated serial port /dev/<ttyName> of a device added before, on which
  /// a test plays the adapter (owned by the testbed); -1 when there is no such port.
  int serialPortMaster(const std::string& ttyName);
  /// Serves the device node of `devnum` on bus 1 with `device`.
  void attach(std::uint32_t devnum, ScriptedUSBDevice& device);
  /// Sends the "remove" uevent, then removes the device from sysfs.
  void remove(const std::string& sysPath);

 private:
  UMockdevTestbed* testbed_ = nullptr;
};

}  // namespace PlatformTesting
