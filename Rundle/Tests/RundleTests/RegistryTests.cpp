#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "CANable/CANableDevice.h"
#include "CANable/Protocol/GSUSBProtocol.h"
#include "Korlan/KorlanDevice.h"
#include "PCANUSB/PCANUSBDevice.h"
#include "Rundle/AnyCANMonitor.h"
#include "Rundle/CANDeviceFactory.h"
#include "TestSupport/ExitWhileInUse.h"
#include "UsbTestbed.h"

namespace {

using CANCore::CANDeviceInfo;
using CANCore::CANError;
using CANCore::CANException;
using PlatformTesting::Bytes;
using PlatformTesting::ScriptedUSBDevice;
using PlatformTesting::UsbTestbed;

CANDeviceInfo deviceInfo(std::uint16_t vendor, std::uint16_t product, std::optional<std::uint32_t> location = {}) {
  return CANDeviceInfo("dev", "model", vendor, product, location, std::nullopt, 1);
}

std::optional<CANError> openError(const CANDeviceInfo& info) {
  try {
    Rundle::openChannel(info);
  } catch (const CANException& e) {
    return e.error();
  }
  return std::nullopt;
}

TEST(DriverRegistry, IdentitiesNoDriverServesAreRefusedByName) {
  struct Case {
    std::uint16_t vendor;
    std::uint16_t product;
    std::string reason;
  };
  const std::vector<Case> cases{
      {0x1A86, 0x7523, "no driver for USB 1A86:7523"},  // a CH340 bridge
      {0x0483, 0xDF11, "no driver for USB 0483:DF11"},  // an STM32 in DFU mode
      {0x1D50, 0x6070, "no driver for USB 1D50:6070"},  // a gs_usb vendor, another product
      {0x0403, 0x6001, "no driver for USB 0403:6001"},  // the CANdapter's vendor, another product
      {0x0483, 0x1235, "no driver for USB 0483:1235"},
      {0x0000, 0x0000, "no driver for USB 0000:0000"},
  };
  for (const auto& c : cases) {
    const auto error = openError(deviceInfo(c.vendor, c.product));
    ASSERT_TRUE(error) << c.reason;
    EXPECT_EQ(*error, CANError::notSupported(c.reason));
    EXPECT_NE(error->description().find(c.reason), std::string::npos) << error->description();
  }
}

// The broker opens adapters and makes monitors on threads that may still run while a program
// exits: the driver tables stay usable until the process is gone.
TEST(DriverRegistry, TheDriverTablesStayUsableWhileTheProcessExits) {
  PellixTesting::expectUsableWhileExiting([] { (void)openError(deviceInfo(0x1A86, 0x7523)); });
  PellixTesting::expectUsableWhileExiting([] { (void)Rundle::AnyCANMonitor::driverMonitors(); });
}

TEST(DriverRegistry, EachUSBIdentityOpensItsOwnDriver) {
  ScriptedUSBDevice adapter;
  UsbTestbed testbed;
  UsbTestbed::Device d;
  d.sysName = "1-1.2";
  d.devnum = 3;
  d.vendor = 0x1CD2;
  d.product = 0x606F;
  UsbTestbed::Device hub;
  hub.sysName = "1-1";
  hub.devnum = 2;
  hub.vendor = 0x05E3;
  hub.product = 0x0608;
  testbed.add(hub);
  testbed.add(d);
  testbed.attach(3, adapter);

  auto channel = Rundle::openChannel(deviceInfo(0x1CD2, 0x606F, 0x01120000));
  ASSERT_NE(channel, nullptr);
  EXPECT_NE(dynamic_cast<CANable::CANableDevice*>(channel.get()), nullptr);
  EXPECT_EQ(channel->capabilities(), CANable::CANableDevice::deviceCapabilities());
  channel->close();

  // The PCAN-USB and Korlan identities each open a device of their own driver.
  ScriptedUSBDevice pcanAdapter;
  ScriptedUSBDevice korlanAdapter;
  UsbTestbed::Device pcan;
  pcan.sysName = "1-4";
  pcan.devnum = 4;
  pcan.vendor = 0x0C72;
  pcan.product = 0x000C;
  pcan.endpoints = {0x01, 0x81, 0x02, 0x82};
  UsbTestbed::Device korlan;
  korlan.sysName = "1-5";
  korlan.devnum = 5;
  korlan.vendor = 0x0483;
  korlan.product = 0x1234;
  korlan.endpoints = {0x04, 0x83, 0x02, 0x81};
  testbed.add(pcan);
  testbed.add(korlan);
  testbed.attach(4, pcanAdapter);
  testbed.attach(5, korlanAdapter);
  auto pcanChannel = Rundle::openChannel(deviceInfo(0x0C72, 0x000C, 0x01400000));
  ASSERT_NE(pcanChannel, nullptr);
  EXPECT_NE(dynamic_cast<PCANUSB::PCANUSBDevice*>(pcanChannel.get()), nullptr);
  EXPECT_EQ(pcanChannel->capabilities(), PCANUSB::PCANUSBDevice::deviceCapabilities());
  pcanChannel->close();
  auto korlanChannel = Rundle::openChannel(deviceInfo(0x0483, 0x1234, 0x01500000));
  ASSERT_NE(korlanChannel, nullptr);
  EXPECT_NE(dynamic_cast<Korlan::KorlanDevice*>(korlanChannel.get()), nullptr);
  EXPECT_EQ(korlanChannel->capabilities(), Korlan::KorlanDevice::deviceCapabilities());
  korlanChannel->close();

  // The driver's own error passes unchanged: nothing at that port. The same for the other USB
  // drivers, whose identities reach them and not the "no driver" refusal.
  for (const auto& [vendor, product] : {std::pair{0x1D50, 0x606F}, {0x0C72, 0x000C}, {0x0483, 0x1234}}) {
    const auto error = openError(deviceInfo(vendor, product, 0x01300000));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CANError::deviceNotFound()) << std::hex << vendor << ":" << product;
  }
}

TEST(DriverRegistry, SerialAdaptersOpenThroughTheirPorts) {
  UsbTestbed testbed;
  UsbTestbed::Device css;
  css.sysName = "1-2";
  css.devnum = 3;
  css.vendor = 0x1CBE;
  css.product = 0x021A;
  css.ttyName = "ttyACM0";
  testbed.add(css);
  UsbTestbed::Device candapter;  // its port has not appeared
  candapter.sysName = "1-3";
  candapter.devnum = 4;
  candapter.vendor = 0x0403;
  candapter.product = 0x6015;
  testbed.add(candapter);

  auto channel = Rundle::openChannel(deviceInfo(0x1CBE, 0x021A, 0x01200000));
  ASSERT_NE(channel, nullptr);
  EXPECT_FALSE(channel->capabilities().bitrateIsConfigurable);  // the CSS driver's
  channel->close();
  // A CANdapter without its serial port: the driver's deviceNotFound, not notSupported.
  EXPECT_EQ(openError(deviceInfo(0x0403, 0x6015, 0x01300000)), CANError::deviceNotFound());
}

}  // namespace
