/*
 * Checks device enumeration, serial port lookup and the hot-plug watcher against an emulated USB
 * tree. The enumeration tests add devices and compare the records found with the sysfs names and
 * numbers they were given. The watcher tests create the watcher first, then change the tree or
 * close the watcher, and look at what next() returns. WaitingNext runs next() on its own thread
 * and confirms that it is blocked in poll, so that a close, or a look at the system call, happens
 * during a real wait.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "Platform/UDev.h"
#include "Platform/USBIdentity.h"
#include "TestSupport/Polling.h"
#include "TestSupport/Threads.h"
#include "MonitorTestSupport.h"
#include "UsbTestbed.h"

namespace {

using namespace std::chrono_literals;
using Platform::UDev;
using Platform::USBDeviceRecord;
using Platform::USBDeviceWatcher;
using PlatformTesting::UsbTestbed;
using PlatformTesting::canable;

TEST(UDevEnumeration, AFakedGsUsbDeviceIsFoundWithItsIdentity) {
  UsbTestbed testbed;
  const std::string sysPath = testbed.add(canable("1-2", 3, "CNBL0001"));
  UsbTestbed::Device hub;
  hub.sysName = "1-4";
  hub.devnum = 4;
  hub.vendor = 0x05E3;
  hub.product = 0x0608;
  testbed.add(hub);
  testbed.add(canable("1-4.1", 5));

  UDev udev;
  const auto found = udev.usbDevices(0x1D50, 0x606F);
  ASSERT_EQ(found.size(), 2u);
  // The order of enumeration is not relied on: device number 3 decides which record is the first
  // one.
  const USBDeviceRecord& first = found[0].deviceAddress == 3 ? found[0] : found[1];
  const USBDeviceRecord& second = found[0].deviceAddress == 3 ? found[1] : found[0];

  EXPECT_EQ(first.sysPath, sysPath);
  EXPECT_EQ(first.devNode, "/dev/bus/usb/001/003");
  EXPECT_EQ(first.vendorID, 0x1D50);
  EXPECT_EQ(first.productID, 0x606F);
  EXPECT_EQ(first.serialNumber, "CNBL0001");
  EXPECT_EQ(first.busNumber, 1u);
  EXPECT_EQ(first.handle, 0x0000000100000003ull);
  // Bus 1 fills the top byte and each port takes one hex digit after it: "1-2" gives 0x01200000,
  // and "1-4.1" gives 0x01410000.
  EXPECT_EQ(first.locationID, 0x01200000u);
  EXPECT_EQ(Platform::usbDeviceName("cnbl", first.locationID), "cnbl0120");

  EXPECT_EQ(second.serialNumber, std::nullopt);
  EXPECT_EQ(second.locationID, 0x01410000u);
  EXPECT_EQ(second.handle, 0x0000000100000005ull);
  EXPECT_EQ(Platform::usbDeviceName("cnbl", second.locationID), "cnbl0141");

  // Two devices share this identity, so only the location can pick out number 5.
  EXPECT_EQ(udev.findUSBDevice(0x1D50, 0x606F, 0x01410000u)->deviceAddress, 5u);
  EXPECT_EQ(udev.findUSBDevice(0x1D50, 0x606F, 0x01300000u), std::nullopt);
  EXPECT_EQ(udev.findUSBDevice(0x0C72, 0x000C, std::nullopt), std::nullopt);
  // The root hub and the hub are USB devices too.
  EXPECT_EQ(udev.usbDevices().size(), 4u);
}

TEST(UDevEnumeration, TheSerialPortOfAUSBDevice) {
  UsbTestbed testbed;
  UsbTestbed::Device css;
  css.sysName = "1-3";
  css.devnum = 7;
  css.vendor = 0x04D8;
  css.product = 0xEB18;
  css.ttyName = "ttyACM0";
  testbed.add(css);
  testbed.add(canable("1-2", 3));

  UDev udev;
  const auto device = udev.findUSBDevice(0x04D8, 0xEB18, std::nullopt);
  ASSERT_TRUE(device);
  EXPECT_EQ(udev.serialNode(*device), "/dev/ttyACM0");
  EXPECT_EQ(udev.serialNode(*udev.findUSBDevice(0x1D50, 0x606F, std::nullopt)), std::nullopt);
  // A copy of a valid record, pointed at a path that does not exist, stands for a device removed
  // since it was found: the lookup has to come back empty.
  USBDeviceRecord gone = *device;
  gone.sysPath = "/sys/devices/pci0000:00/usb1/1-9";
  EXPECT_EQ(udev.serialNode(gone), std::nullopt);
}

TEST(UDevWatcher, ReportsArrivalAndRemoval) {
  UsbTestbed testbed;
  // Created before the device is added, so that the arrival happens while it is watching.
  USBDeviceWatcher watcher;
  const std::string path = testbed.add(canable("1-2", 3, "X1"));
  std::optional<USBDeviceWatcher::Event> added;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Passes over events for other vendors. The deadline is fixed once, so the arrival and the
  // removal share the same ten seconds.
  while (!added || added->device.vendorID != 0x1D50) {
    added = watcher.next(deadline);
    ASSERT_TRUE(added);
  }
  EXPECT_EQ(added->action, USBDeviceWatcher::Action::added);
  EXPECT_EQ(added->device.handle, 0x0000000100000003ull);
  EXPECT_EQ(added->device.locationID, 0x01200000u);

  testbed.remove(path);
  std::optional<USBDeviceWatcher::Event> removed;
  while (!removed || removed->action != USBDeviceWatcher::Action::removed) {
    removed = watcher.next(deadline);
    ASSERT_TRUE(removed);
  }
  EXPECT_EQ(removed->device.sysPath, path);
  // The sysfs entry is gone by now, yet the removal still carries the handle that identifies the
  // device.
  EXPECT_EQ(removed->device.handle, 0x0000000100000003ull);
}

// Starts `next(deadline)` on a thread of its own and gives that thread's id once it is blocked
// in its wait (poll).
class WaitingNext {
 public:
  WaitingNext(USBDeviceWatcher& watcher, std::chrono::steady_clock::time_point deadline) : watcher_(watcher) {
    std::promise<std::string> started;
    auto id = started.get_future();
    thread_ = std::thread([&watcher, deadline, &started, this] {
      started.set_value(PellixTesting::currentThread());
      result_ = watcher.next(deadline);
    });
    // Blocks until the new thread has published its id, which the check below needs to look at
    // that thread's state.
    thread = id.get();
    // Stays false if the thread is never seen in poll, so tests assert it before they go on.
    waiting = PellixTesting::eventually([&] { return PellixTesting::blockedIn(thread, SYS_poll); });
  }
  // Closes the watcher before joining, because a test that ends early may leave next() waiting
  // with a far or unlimited deadline. The watcher must therefore outlive this object.
  ~WaitingNext() {
    watcher_.close();
    if (thread_.joinable()) thread_.join();
  }
  // Call this at most once: joining a thread that has already been joined throws. The join also
  // makes result_ ready to read without a lock.
  std::optional<USBDeviceWatcher::Event> result() {
    thread_.join();
    return result_;
  }

  std::string thread;
  bool waiting = false;

 private:
  USBDeviceWatcher& watcher_;
  // Starts out holding an event, so an empty result can only have come from next() itself.
  std::optional<USBDeviceWatcher::Event> result_{USBDeviceWatcher::Event{}};
  std::thread thread_;
};

TEST(UDevWatcher, CloseWakesAWaitingNext) {
  UsbTestbed testbed;
  USBDeviceWatcher watcher;
  WaitingNext waiting(watcher, std::chrono::steady_clock::now() + 30s);
  // If close() ran before next() was blocked, the test would not show that a waiting call is
  // woken.
  ASSERT_TRUE(waiting.waiting) << "next() never started waiting";
  watcher.close();
  EXPECT_EQ(waiting.result(), std::nullopt);
}

TEST(UDevWatcher, AWaitIsWokenByNothingButItsDeadline) {
  // What the wait asks the kernel for: no wake-up at all without a deadline, and none before
  // the deadline with one.
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration left;
  };
  for (const auto& c : {Case{"no deadline", std::chrono::steady_clock::duration::max()}, Case{"an hour", 1h}}) {
    SCOPED_TRACE(c.name);
    UsbTestbed testbed;
    USBDeviceWatcher watcher;
    // Adding the largest duration to now() would overflow, so "no deadline" is passed as the
    // largest time point instead.
    const auto deadline = c.left == std::chrono::steady_clock::duration::max()
                              ? std::chrono::steady_clock::time_point::max()
                              : std::chrono::steady_clock::now() + c.left;
    WaitingNext waiting(watcher, deadline);
    ASSERT_TRUE(waiting.waiting) << "next() never started waiting";
    // Has to be read while the thread is still blocked, so it comes before close(). Its checks
    // wait until the thread has finished.
    const auto call = PellixTesting::blockedSystemCall(waiting.thread);
    watcher.close();
    EXPECT_EQ(waiting.result(), std::nullopt);
    ASSERT_TRUE(call.has_value());
    // The three arguments start at index 1, so poll's timeout is at index 3. The cast to int turns
    // the raw register value back into -1 for an endless wait.
    const int timeout = static_cast<int>((*call)[3]);  // poll(fds, count, timeout)
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      EXPECT_EQ(timeout, -1);
    } else {
      // An hour is 3,600,000 ms, less the little that passes before poll is entered. The bound of
      // 59 minutes, 3,540,000 ms, allows for that but fails on any shorter periodic wake-up.
      EXPECT_GT(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(59min).count());
    }
  }
}

}  // namespace
