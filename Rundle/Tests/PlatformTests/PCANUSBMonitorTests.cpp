// What the PCAN-USB monitor sets in the shared hot-plug monitor: its identity, name prefix,
// model and capabilities.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "CANCore/CANDevice.h"
#include "Concurrency/AsyncStream.h"
#include "PCANUSB/PCANUSBDevice.h"
#include "PCANUSB/PCANUSBMonitor.h"
#include "MonitorTestSupport.h"
#include "UsbTestbed.h"

namespace {

using namespace std::chrono_literals;
using CANCore::CANDeviceEvent;
using CANCore::CANDeviceInfo;
using PCANUSB::PCANUSBMonitor;
using PlatformTesting::UsbTestbed;
using PlatformTesting::nextEvent;
using PlatformTesting::usbDevice;

// Replaces the default bulk endpoints with the adapter's two pairs, 0x01/0x81 and 0x02/0x82.
UsbTestbed::Device pcanDevice(std::string sysName, std::uint32_t devnum, std::uint16_t vendor, std::uint16_t product,
                             std::optional<std::string> serial = {}) {
  auto d = usbDevice(std::move(sysName), devnum, vendor, product, std::move(serial));
  d.endpoints = {0x01, 0x81, 0x02, 0x82};
  return d;
}

// Builds the full description a monitor should report. The handle holds bus 1 in its upper 32 bits
// and the device number below: devnum 4 gives 0x0000000100000004.
CANDeviceInfo pcanInfo(std::string name, std::uint32_t location, std::optional<std::string> serial,
                       std::uint32_t devnum) {
  return CANDeviceInfo(std::move(name), "PCAN-USB", 0x0C72, 0x000C, location, std::move(serial),
                       (std::uint64_t{1} << 32) | devnum, PCANUSB::PCANUSBDevice::deviceCapabilities());
}

TEST(PCANUSBMonitor, ReportsOnlyPCANAdaptersByName) {
  UsbTestbed testbed;
  testbed.add(pcanDevice("1-1", 2, 0x1D50, 0x606F));  // a gs_usb adapter: another driver's
  testbed.add(pcanDevice("1-3", 3, 0x0C72, 0x0014));  // another product of the same maker
  const std::string attached = testbed.add(pcanDevice("1-2", 4, 0x0C72, 0x000C, "0007"));

  // Both decoys must be missing: one differs in vendor, the other only in product. The name is the
  // prefix plus the upper four hex digits of the location, so 0x01200000 gives "pcan0120".
  EXPECT_EQ(PCANUSBMonitor::connectedDevices(0x0C72, 0x000C),
            std::vector<CANDeviceInfo>{pcanInfo("pcan0120", 0x01200000, "0007", 4)});

  PCANUSBMonitor monitor;
  monitor.start();
  // The adapter was attached before start(), and still arrives as a connected event.
  const auto first = nextEvent(monitor);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, CANDeviceEvent::connected(pcanInfo("pcan0120", 0x01200000, "0007", 4)));

  // Port 1 behind port 4 gives location 0x01410000. With no serial set, the description holds
  // nullopt, not an empty string.
  testbed.add(pcanDevice("1-4.1", 5, 0x0C72, 0x000C));
  const auto arrival = nextEvent(monitor);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(*arrival, CANDeviceEvent::connected(pcanInfo("pcan0141", 0x01410000, std::nullopt, 5)));

  testbed.remove(attached);
  const auto removal = nextEvent(monitor);
  ASSERT_TRUE(removal);
  // The removal carries the same full description as the arrival, although the device has already
  // gone.
  EXPECT_EQ(*removal, CANDeviceEvent::disconnected(pcanInfo("pcan0120", 0x01200000, "0007", 4)));

  monitor.stop();
  // The adapter at "1-4.1" is still attached, yet stopping reports no removal for it.
  EXPECT_EQ(nextEvent(monitor), std::nullopt);
}

TEST(PCANUSBMonitor, TheTableIsTheDriversIdentityAndCapabilities) {
  const auto table = PCANUSBMonitor::table(0x0C72, 0x000C);
  EXPECT_EQ(table.deviceIDs, (std::vector<AdapterChannel::USBDeviceID>{{0x0C72, 0x000C}}));
  EXPECT_EQ(table.namePrefix, "pcan");
  EXPECT_EQ(table.modelFor(0x0C72, 0x000C), "PCAN-USB");
  EXPECT_EQ(table.capabilities, PCANUSB::PCANUSBDevice::deviceCapabilities());
  // The adapter is driven over its bulk pipes, and the test above sees it reported without any
  // tty.
  EXPECT_FALSE(table.serialPort);
}

}  // namespace
