// The Korlan monitor is the shared hot-plug monitor with the Korlan table: what differs is the
// identity (0483:1234 only, though other devices of vendor 0483 exist), the "korl" prefix and the
// model text.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "Concurrency/AsyncStream.h"
#include "Korlan/KorlanDevice.h"
#include "Korlan/KorlanMonitor.h"
#include "MonitorTestSupport.h"
#include "UsbTestbed.h"

namespace {

using namespace std::chrono_literals;
using CANCore::CANDeviceEvent;
using CANCore::CANDeviceInfo;
using Korlan::KorlanMonitor;
using PlatformTesting::UsbTestbed;
using PlatformTesting::nextEvent;
using PlatformTesting::usbDevice;

// These tests check which devices the Korlan monitor reports and how it describes them. Devices
// are plugged into a testbed before and after the monitor starts, and its events are compared with
// complete expected records. Decoys share vendor 0483 but have another product, so a match on
// vendor alone would fail. This helper builds both kinds, differing only in product ID, port,
// device number and serial number.
UsbTestbed::Device korlanDevice(std::string sysName, std::uint32_t devnum, std::uint16_t product,
                               std::optional<std::string> serial = {}) {
  auto d = usbDevice(std::move(sysName), devnum, 0x0483, product, std::move(serial));
  // The top bit gives the direction: 0x83 and 0x81 are IN, 0x04 and 0x02 are OUT.
  d.endpoints = {0x04, 0x83, 0x02, 0x81};
  return d;
}

// Fills in every field, because the tests compare whole events; the handle is bus 1 in the upper
// half and the device number in the lower.
CANDeviceInfo korlanInfo(std::string name, std::uint32_t location, std::optional<std::string> serial,
                         std::uint32_t devnum) {
  return CANDeviceInfo(std::move(name), "Korlan USB2CAN", 0x0483, 0x1234, location, std::move(serial),
                       (std::uint64_t{1} << 32) | devnum, Korlan::KorlanDevice::deviceCapabilities());
}

TEST(KorlanMonitor, ReportsOnlyKorlanAdaptersWithTheirNamesAndModel) {
  UsbTestbed testbed;
  testbed.add(korlanDevice("1-1", 2, 0xDF11));  // an STM32 in DFU mode: same vendor, not an adapter
  testbed.add(korlanDevice("1-2.1", 3, 0x1234, "KRL-1"));

  KorlanMonitor monitor;
  monitor.start();
  const auto attached = nextEvent(monitor);
  ASSERT_TRUE(attached);
  // Port path 1-2.1 becomes bus 01, ports 2 and 1: location 0x01210000, whose upper 16 bits give
  // the name korl0121.
  const auto first = korlanInfo("korl0121", 0x01210000, "KRL-1", 3);
  EXPECT_EQ(*attached, CANDeviceEvent::connected(first));

  // Plugged in before the real adapter, so a wrongly reported decoy would show up as the next
  // event and fail the comparison.
  testbed.add(korlanDevice("1-4", 5, 0xDF11));
  const std::string second = testbed.add(korlanDevice("1-3", 4, 0x1234));
  const auto arrival = nextEvent(monitor);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(*arrival, CANDeviceEvent::connected(korlanInfo("korl0130", 0x01300000, std::nullopt, 4)));

  testbed.remove(second);
  const auto removal = nextEvent(monitor);
  ASSERT_TRUE(removal);
  EXPECT_EQ(*removal, CANDeviceEvent::disconnected(korlanInfo("korl0130", 0x01300000, std::nullopt, 4)));
  // Does not wait; it catches a surplus event that is already queued.
  EXPECT_EQ(monitor.events()->tryNext(), std::nullopt);
  monitor.stop();
  EXPECT_EQ(nextEvent(monitor), std::nullopt);
}

TEST(KorlanMonitor, StaticMembers) {
  EXPECT_EQ(KorlanMonitor::usbVendorID, 0x0483);
  EXPECT_EQ(KorlanMonitor::usbProductID, 0x1234);
  const auto table = KorlanMonitor::table(KorlanMonitor::usbVendorID, KorlanMonitor::usbProductID);
  EXPECT_EQ(table.deviceIDs, (std::vector<AdapterChannel::USBDeviceID>{{0x0483, 0x1234}}));
  // No serial port is required, so an adapter counts without a tty.
  EXPECT_FALSE(table.serialPort);

  UsbTestbed testbed;
  testbed.add(korlanDevice("1-2", 3, 0x1234));
  testbed.add(korlanDevice("1-3", 4, 0xDF11));
  testbed.add(korlanDevice("1-4", 5, 0x1234));
  const auto all = KorlanMonitor::connectedDevices(0x0483, 0x1234);
  ASSERT_EQ(all.size(), 2u);
  for (const auto& info : all) {
    EXPECT_EQ(info.model, "Korlan USB2CAN");
    EXPECT_EQ(info.name.substr(0, 4), "korl");
  }
  // An identity with nothing attached gives an empty list, not an error.
  EXPECT_TRUE(KorlanMonitor::connectedDevices(0x0483, 0x5678).empty());
}

}  // namespace
