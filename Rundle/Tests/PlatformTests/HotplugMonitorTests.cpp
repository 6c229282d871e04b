#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AdapterChannel/USBHotplugMonitor.h"
#include "CANable/CANableDevice.h"
#include "CANable/CANableMonitor.h"
#include "Concurrency/AsyncStream.h"
#include "Platform/UDev.h"
#include "MonitorTestSupport.h"
#include "UsbTestbed.h"

namespace {

using namespace std::chrono_literals;
using AdapterChannel::USBDeviceID;
using AdapterChannel::USBHotplugMonitor;
using AdapterChannel::USBMonitorTable;
using CANable::CANableMonitor;
using CANCore::CANDeviceEvent;
using CANCore::CANDeviceInfo;
using PlatformTesting::UsbTestbed;
using PlatformTesting::canable;
using PlatformTesting::handle;
using PlatformTesting::nextEvent;
using PlatformTesting::usbDevice;


CANDeviceInfo canableInfo(std::string name, std::uint16_t vendor, std::uint16_t product, std::uint32_t location,
                          std::optional<std::string> serial, std::uint32_t devnum) {
  return CANDeviceInfo(std::move(name), "CANable", vendor, product, location, std::move(serial), handle(devnum),
                       CANable::CANableDevice::deviceCapabilities());
}

/// The next event within a generous deadline; nothing when none came or the stream ended.
/// A serial adapter's table, as a serial driver builds it.
USBMonitorTable serialTable() {
  USBMonitorTable table;
  table.deviceIDs = {{0x0403, 0x6015}, {0x0403, 0x9F80}};
  table.namePrefix = "cand";
  table.model = "CANdapter";
  table.models = {{{0x0403, 0x9F80}, "CANdapter 2"}};
  table.capabilities = CANCore::CANChannelCapabilities(true, false, {CANCore::CANMode::normal},
                                                       CANCore::CANFilterSupport::software, true);
  table.serialPort = true;
  return table;
}

TEST(CANableMonitor, ReportsAttachedDevicesOnceThenArrivalsAndRemovals) {
  UsbTestbed testbed;
  testbed.add(usbDevice("1-1", 2, 0x05E3, 0x0608));  // a hub: not an adapter
  const std::string first = testbed.add(canable("1-1.2", 3, "CNBL0001"));
  testbed.add(usbDevice("1-3", 4, 0x1209, 0x2323));

  CANableMonitor monitor;
  monitor.start();
  const auto a = nextEvent(monitor);
  const auto b = nextEvent(monitor);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind, CANDeviceEvent::Kind::connected);
  EXPECT_EQ(b->kind, CANDeviceEvent::Kind::connected);
  const auto expectedFirst = canableInfo("cnbl0112", 0x1D50, 0x606F, 0x01120000, "CNBL0001", 3);
  const auto expectedSecond = canableInfo("cnbl0130", 0x1209, 0x2323, 0x01300000, std::nullopt, 4);
  const CANDeviceInfo& one = a->device.handle == handle(3) ? a->device : b->device;
  const CANDeviceInfo& two = a->device.handle == handle(3) ? b->device : a->device;
  EXPECT_EQ(one, expectedFirst);
  EXPECT_EQ(two, expectedSecond);

  // An unrelated device and a third adapter arrive: only the adapter is reported, and nothing
  // reported at start comes again.
  testbed.add(usbDevice("1-4", 5, 0x046D, 0xC52B));
  testbed.add(canable("1-5", 6, "C"));
  const auto arrival = nextEvent(monitor);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->kind, CANDeviceEvent::Kind::connected);
  EXPECT_EQ(arrival->device, canableInfo("cnbl0150", 0x1D50, 0x606F, 0x01500000, "C", 6));

  // Unplugged: the removal carries what was remembered at arrival (the serial number too).
  testbed.remove(first);
  const auto removal = nextEvent(monitor);
  ASSERT_TRUE(removal);
  EXPECT_EQ(*removal, CANDeviceEvent::disconnected(expectedFirst));

  // Plugged back into the same port: a new handle, the same name.
  const std::string again = testbed.add(canable("1-1.2", 7, "CNBL0001"));
  const auto replug = nextEvent(monitor);
  ASSERT_TRUE(replug);
  EXPECT_EQ(*replug, CANDeviceEvent::connected(canableInfo("cnbl0112", 0x1D50, 0x606F, 0x01120000, "CNBL0001", 7)));

  // The kernel hands out device numbers again: an adapter that gets the handle of one removed
  // before is a new arrival.
  testbed.remove(again);
  const auto secondRemoval = nextEvent(monitor);
  ASSERT_TRUE(secondRemoval);
  EXPECT_EQ(secondRemoval->kind, CANDeviceEvent::Kind::disconnected);
  testbed.add(canable("1-6", 7, "D"));
  const auto reused = nextEvent(monitor);
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, CANDeviceEvent::connected(canableInfo("cnbl0160", 0x1D50, 0x606F, 0x01600000, "D", 7)));
  EXPECT_EQ(monitor.events()->tryNext(), std::nullopt);
}

TEST(CANableMonitor, RemovalsOfUnreportedDevicesYieldNothing) {
  UsbTestbed testbed;
  const std::string other = testbed.add(usbDevice("1-2", 3, 0x046D, 0xC52B));
  CANableMonitor monitor;
  monitor.start();
  testbed.remove(other);
  const std::string adapter = testbed.add(canable("1-3", 4));
  const auto first = nextEvent(monitor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, CANDeviceEvent::Kind::connected);
  testbed.remove(adapter);
  const auto second = nextEvent(monitor);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, CANDeviceEvent::Kind::disconnected);
  EXPECT_EQ(second->device, first->device);
}

TEST(CANableMonitor, StopReportsNoRemovalsAndEndsTheStream) {
  UsbTestbed testbed;
  testbed.add(canable("1-2", 3));
  CANableMonitor monitor;
  EXPECT_EQ(monitor.events()->buffering(), Concurrency::Buffering::newest);
  EXPECT_EQ(monitor.events()->limit(), 64u);
  monitor.stop();  // not running: nothing happens
  EXPECT_FALSE(monitor.events()->isTerminated());

  monitor.start();
  monitor.start();  // a second start changes nothing
  const auto connected = nextEvent(monitor);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->device.name, "cnbl0120");
  monitor.stop();
  EXPECT_TRUE(monitor.events()->isTerminated());
  EXPECT_EQ(nextEvent(monitor), std::nullopt);
  EXPECT_TRUE(monitor.events()->isFinished());

  // Nothing after stop, and no restart.
  testbed.add(canable("1-3", 4));
  monitor.start();
  EXPECT_EQ(nextEvent(monitor), std::nullopt);
}

TEST(CANableMonitor, StopWhileStartingEndsCleanly) {
  UsbTestbed testbed;
  testbed.add(canable("1-2", 3));
  for (int i = 0; i < 20; ++i) {
    CANableMonitor monitor;
    monitor.start();
    monitor.stop();
    while (auto event = nextEvent(monitor)) EXPECT_EQ(event->device.handle, handle(3));
    EXPECT_TRUE(monitor.events()->isFinished());
  }
}

/// Holds the monitor's thread after its watcher listens and before it reads the attached devices,
/// so a test can plug a device in that both will see.
class GatedMonitor final : public USBHotplugMonitor {
 public:
  using USBHotplugMonitor::USBHotplugMonitor;
  ~GatedMonitor() override {
    open();
    stop();
  }
  void waitUntilHeld() { reached_.get_future().wait(); }
  void open() {
    std::call_once(opened_, [this] { gate_.set_value(); });
  }

 private:
  void willEnumerate() override {
    reached_.set_value();
    gate_.get_future().wait();
  }
  std::promise<void> reached_;
  std::promise<void> gate_;
  std::once_flag opened_;
};

TEST(HotplugOverlap, ADeviceSeenByEnumerationAndWatcherIsReportedOnce) {
  struct Case {
    USBMonitorTable table;
    UsbTestbed::Device device;
    UsbTestbed::Device next;
  };
  auto serialDevice = usbDevice("1-2", 3, 0x0403, 0x6015);
  serialDevice.ttyName = "ttyUSB0";
  auto serialNext = usbDevice("1-3", 4, 0x0403, 0x6015);
  serialNext.ttyName = "ttyUSB1";
  const std::vector<Case> cases{
      {CANableMonitor::table(CANableMonitor::usbDeviceIDs()), canable("1-2", 3), canable("1-3", 4)},
      {serialTable(), serialDevice, serialNext},  // the device's and its port's arrivals too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table.namePrefix);
    UsbTestbed testbed;
    GatedMonitor monitor(c.table);
    monitor.start();
    monitor.waitUntilHeld();
    testbed.add(c.device);  // the watcher hears it, and the enumeration will list it
    monitor.open();
    const auto first = nextEvent(monitor);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->device.handle, handle(3));
    testbed.add(c.next);
    const auto second = nextEvent(monitor);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, CANDeviceEvent::Kind::connected);
    EXPECT_EQ(second->device.handle, handle(4));
  }
}

TEST(CANableMonitor, StaticMembers) {
  EXPECT_EQ(CANableMonitor::usbDeviceIDs(),
            (std::vector<USBDeviceID>{{0x1D50, 0x606F}, {0x1209, 0x2323}, {0x1CD2, 0x606F}}));
  EXPECT_TRUE(CANableMonitor::handles(0x1CD2, 0x606F));
  EXPECT_FALSE(CANableMonitor::handles(0x1CD2, 0x2323));
  EXPECT_FALSE(CANableMonitor::handles(0x0483, 0x1234));

  UsbTestbed testbed;
  testbed.add(canable("1-2", 3));
  testbed.add(usbDevice("1-3", 4, 0x1CD2, 0x606F));
  testbed.add(usbDevice("1-4", 5, 0x0C72, 0x000C));
  const auto all = CANableMonitor::connectedDevices(CANableMonitor::usbDeviceIDs());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].vendorID, 0x1D50);  // identities in list order
  EXPECT_EQ(all[1].vendorID, 0x1CD2);
  EXPECT_EQ(CANableMonitor::connectedDevices({{0x1CD2, 0x606F}}).size(), 1u);
}

TEST(USBHotplugMonitorDescriptions, NamesModelsAndMissingValues) {
  const USBMonitorTable table = serialTable();
  struct Case {
    std::uint16_t product;
    std::optional<std::uint32_t> location;
    std::string name;
    std::string model;
  };
  const std::vector<Case> cases{
      {0x6015, 0x01120000, "cand0112", "CANdapter"},
      {0x9F80, 0x01123400, "cand0112", "CANdapter 2"},  // deeper in the same branch: same name
      {0x6015, 0x02300000, "cand0230", "CANdapter"},    // another bus
      {0x6015, std::nullopt, "cand", "CANdapter"},      // no location: the bare prefix
  };
  for (const auto& c : cases) {
    Platform::USBDeviceRecord record;
    record.vendorID = 0x0403;
    record.productID = c.product;
    record.locationID = c.location;
    record.handle = 42;
    const CANDeviceInfo info = USBHotplugMonitor::describe(table, record);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.model, c.model);
    EXPECT_EQ(info.locationID, c.location);
    EXPECT_EQ(info.handle, 42u);
    EXPECT_EQ(info.serialNumber, std::nullopt);
    EXPECT_EQ(info.capabilities, table.capabilities);
  }
}

TEST(SerialAdapterMonitor, ReportsADeviceOnceItsSerialPortExists) {
  UsbTestbed testbed;
  auto present = usbDevice("1-2", 3, 0x0403, 0x6015, "FT01");
  present.ttyName = "ttyUSB0";
  testbed.add(present);
  testbed.add(usbDevice("1-3", 4, 0x0403, 0x6015));  // its port has not appeared yet
  const std::string portless = testbed.add(usbDevice("1-7", 8, 0x0403, 0x6015));
  auto unrelated = usbDevice("1-4", 5, 0x10C4, 0xEA60);  // another USB serial bridge
  unrelated.ttyName = "ttyUSB1";
  testbed.add(unrelated);
  auto otherProduct = usbDevice("1-5", 6, 0x0403, 0x6001);  // same vendor, another product
  otherProduct.ttyName = "ttyUSB2";
  testbed.add(otherProduct);

  USBHotplugMonitor monitor(serialTable());
  monitor.start();
  const auto first = nextEvent(monitor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, CANDeviceEvent::Kind::connected);
  EXPECT_EQ(first->device.name, "cand0120");
  EXPECT_EQ(first->device.serialNumber, "FT01");
  EXPECT_EQ(USBHotplugMonitor::serialPath(first->device), "/dev/ttyUSB0");
  EXPECT_EQ(USBHotplugMonitor::connectedDevices(serialTable()).size(), 1u);

  // A device never reported (it had no port) goes: nothing is reported.
  testbed.remove(portless);
  // The waiting device's port appears: now it is reported, with its port.
  testbed.addSerialPort(usbDevice("1-3", 4, 0x0403, 0x6015), "ttyUSB3");
  const auto late = nextEvent(monitor);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->kind, CANDeviceEvent::Kind::connected);
  EXPECT_EQ(late->device.name, "cand0130");
  EXPECT_EQ(late->device.handle, handle(4));
  EXPECT_EQ(USBHotplugMonitor::serialPath(late->device), "/dev/ttyUSB3");

  // A device plugged with its port: the device's and the port's arrivals report it once.
  auto plugged = usbDevice("1-6", 7, 0x0403, 0x9F80);
  plugged.ttyName = "ttyUSB4";
  const std::string path = testbed.add(plugged);
  const auto arrival = nextEvent(monitor);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->device.model, "CANdapter 2");
  EXPECT_EQ(USBHotplugMonitor::serialPath(arrival->device), "/dev/ttyUSB4");
  testbed.remove(path);
  const auto removal = nextEvent(monitor);
  ASSERT_TRUE(removal);
  EXPECT_EQ(*removal, CANDeviceEvent::disconnected(arrival->device));
  EXPECT_EQ(USBHotplugMonitor::serialPath(arrival->device), std::nullopt);  // unplugged
  EXPECT_EQ(monitor.events()->tryNext(), std::nullopt);
}

TEST(SerialAdapterMonitor, SerialPathOfADeviceWithoutLocationOrPort) {
  UsbTestbed testbed;
  auto device = usbDevice("1-2", 3, 0x0403, 0x6015);
  device.ttyName = "ttyUSB0";
  testbed.add(device);
  testbed.add(usbDevice("1-3", 4, 0x04D8, 0xEB18));
  CANDeviceInfo info("cand", "CANdapter", 0x0403, 0x6015, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(USBHotplugMonitor::serialPath(info), "/dev/ttyUSB0");  // the first of that identity
  info.locationID = 0x01300000;
  EXPECT_EQ(USBHotplugMonitor::serialPath(info), std::nullopt);  // nothing at that port
  const CANDeviceInfo noPort("cssc0130", "CANmod", 0x04D8, 0xEB18, 0x01300000, std::nullopt, handle(4));
  EXPECT_EQ(USBHotplugMonitor::serialPath(noPort), std::nullopt);
}

}  // namespace
