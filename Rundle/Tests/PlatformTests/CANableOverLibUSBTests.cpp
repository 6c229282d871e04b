// A whole gs_usb device through the real libusb and libudev, against a scripted adapter behind
// umockdev's usbfs.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "CANCore/CANDevice.h"
#include "CANable/CANableDevice.h"
#include "CANable/Protocol/GSUSBProtocol.h"
#include "Concurrency/AsyncStream.h"
#include "Platform/UDev.h"
#include "Platform/USBIdentity.h"
#include "UsbTestbed.h"

namespace {

using namespace std::chrono_literals;
using CANable::CANableDevice;
using CANable::GSUSBProtocol;
using CANCore::CANBitrate;
using CANCore::CANFrame;
using CANCore::CANMode;
using PlatformTesting::Bytes;
using PlatformTesting::ScriptedUSBDevice;
using PlatformTesting::UsbTestbed;

// Two tests take a gs_usb device from plug-in to close. Each describes a USB device to the
// testbed, attaches the scripted adapter under the same device number and queues the reply to
// control request 4 before the device is opened and started. Outgoing traffic is then checked in
// what the adapter recorded, while incoming traffic is pushed to endpoint 0x81 and read back from
// the device's event stream. Requests and records are little-endian words, which this helper
// packs.
Bytes le32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto v : values) GSUSBProtocol::appendLE32(v, out);
  return out;
}

TEST(CANableOverLibUSB, EnumerateOpenStartSendReceiveUnplug) {
  // Declared before the testbed so that it is destroyed after it; the testbed is handed this
  // object below.
  ScriptedUSBDevice adapter;
  UsbTestbed testbed;
  UsbTestbed::Device d;
  d.sysName = "1-2";
  d.devnum = 3;
  d.vendor = 0x1D50;
  d.product = 0x606F;
  d.serial = "0042";
  const std::string sysPath = testbed.add(d);
  testbed.attach(3, adapter);
  // Ten words: feature bits, the 48 MHz CAN clock, then the limits for the bit timing. 0x1013 has
  // bit 4 set, so records carry timestamps.
  adapter.setControlInReply(4, le32s({0x00001013, 48000000, 1, 16, 1, 8, 4, 1, 1024, 1}));

  // What the monitor would report for it.
  Platform::UDev udev;
  const auto record = udev.findUSBDevice(0x1D50, 0x606F, std::nullopt);
  ASSERT_TRUE(record);
  CANCore::CANDeviceInfo info(Platform::usbDeviceName("cnbl", record->locationID), "CANable", record->vendorID,
                              record->productID, record->locationID, record->serialNumber, record->handle,
                              CANableDevice::deviceCapabilities());
  EXPECT_EQ(info.name, "cnbl0120");
  // Bus 1 sits in the upper 32 bits and device number 3 in the lower.
  EXPECT_EQ(info.handle, 0x0000000100000003ull);
  EXPECT_EQ(info.serialNumber, "0042");

  auto device = CANableDevice::open(info);
  device->start(CANBitrate::kbps500, CANMode::normal);
  using Control = ScriptedUSBDevice::ControlRequest;
  // The timing words give 48 MHz / 6 = 8 MHz, and 1 + 0 + 13 + 2 = 16 quanta per bit make 500
  // kbit/s. The mode is reset before it is started.
  EXPECT_EQ(adapter.controlRequests(),
            (std::vector<Control>{Control{0x41, 0, 1, 0, {0xEF, 0xBE, 0x00, 0x00}}, Control{0xC1, 4, 0, 0, {}},
                                  Control{0x41, 1, 0, 0, le32s({0, 13, 2, 1, 6})}, Control{0x41, 2, 0, 0, le32s({0, 0})},
                                  Control{0x41, 2, 0, 0, le32s({1, 0x00001010})}}));

  device->send(CANFrame(0x123, false, false, false, false, false, {0xDE, 0xAD}));
  ASSERT_TRUE(adapter.waitForBulkOut(0x02, 1));
  EXPECT_EQ(adapter.bulkOut(0x02)[0],
            (Bytes{0, 0, 0, 0, 0x23, 0x01, 0, 0, 2, 0, 0, 0, 0xDE, 0xAD, 0, 0, 0, 0, 0, 0}));

  // A received frame with a hardware timestamp (24-byte records: feature bit 4).
  Bytes rx = le32s({0xFFFFFFFF, 0x80000456});
  // The leading 0xFFFFFFFF marks a received frame rather than an echo of a sent one, and bit 31 of
  // 0x80000456 marks an extended ID. These 12 bytes hold length 1 and the padded data; the
  // timestamp brings 8 + 12 up to 24.
  rx.insert(rx.end(), {1, 0, 0, 0, 0x5A, 0, 0, 0, 0, 0, 0, 0});
  GSUSBProtocol::appendLE32(1234, rx);
  ASSERT_TRUE(adapter.waitForPendingIn(0x81));
  adapter.pushBulkIn(0x81, rx);
  const auto event = device->events()->next(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(event);
  CANFrame expected(0x456, true, false, false, false, false, {0x5A});
  expected.timestamp = 1234;
  EXPECT_EQ(std::get<CANFrame>(*event), expected);

  // Unplugged: the stream ends, the device still counts as started; sends fail.
  ASSERT_TRUE(adapter.waitForPendingIn(0x81));
  adapter.unplug();
  testbed.remove(sysPath);
  EXPECT_EQ(device->events()->next(std::chrono::steady_clock::now() + 10s), std::nullopt);
  EXPECT_TRUE(device->isStarted());
  EXPECT_THROW(device->send(CANFrame(0x1)), CANCore::CANException);
  device->close();  // quiesce fails quietly; close never throws
}

TEST(CANableOverLibUSB, StopAndCloseQuiesceThroughLibUSB) {
  ScriptedUSBDevice adapter;
  UsbTestbed testbed;
  UsbTestbed::Device d;
  d.sysName = "1-2";
  d.devnum = 3;
  d.vendor = 0x1209;
  d.product = 0x2323;
  testbed.add(d);
  testbed.attach(3, adapter);
  // Bit 4 is clear in 0x1003, so this adapter offers no hardware timestamps.
  adapter.setControlInReply(4, le32s({0x00001003, 48000000, 1, 16, 1, 8, 4, 1, 1024, 1}));
  auto device = CANableDevice::open(0x1209, 0x2323);
  device->start(CANBitrate::kbps1000, CANMode::listenOnly);
  ASSERT_TRUE(adapter.waitForPendingIn(0x81));
  device->stop();  // cancels the pending receive (DISCARDURB), then MODE reset
  EXPECT_EQ(adapter.controlRequests().back(), (ScriptedUSBDevice::ControlRequest{0x41, 2, 0, 0, le32s({0, 0})}));
  device->close();
  // Five from start, as in the test above, one reset from stop and one more from close.
  EXPECT_EQ(adapter.controlRequests().size(), 7u);
  // Read only after close: events already queued are still delivered before the stream ends.
  const auto notice = device->events()->next(std::chrono::steady_clock::now() + 10s);  // listen-only
  ASSERT_TRUE(notice);
  EXPECT_TRUE(std::get<CANCore::CANStatusEvent>(*notice).notice.has_value());
  EXPECT_EQ(device->events()->next(std::chrono::steady_clock::now() + 10s), std::nullopt);
}

}  // namespace
