// A whole PCAN-USB device through the real libusb and libudev, against a scripted adapter behind
// umockdev's usbfs: command pipe 0x01/0x81, message pipe 0x02/0x82.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "CANCore/CANDevice.h"
#include "CANCore/CANError.h"
#include "Concurrency/AsyncStream.h"
#include "PCANUSB/PCANUSBDevice.h"
#include "PCANUSB/Protocol/PCANCodec.h"
#include "PCANUSB/Protocol/PCANProtocol.h"
#include "Platform/UDev.h"
#include "Platform/USBIdentity.h"
#include "UsbTestbed.h"

namespace {

using namespace std::chrono_literals;
using CANCore::CANBitrate;
using CANCore::CANFrame;
using CANCore::CANMode;
using CANCore::CANSendOptions;
using PCANUSB::PCANUSBDevice;
using PlatformTesting::Bytes;
using PlatformTesting::ScriptedUSBDevice;
using PlatformTesting::UsbTestbed;
namespace PCANCommand = PCANUSB::PCANCommand;

UsbTestbed::Device pcanAdapter() {
  UsbTestbed::Device d;
  d.sysName = "1-2";
  d.devnum = 3;
  d.vendor = 0x0C72;
  d.product = 0x000C;
  d.serial = "0007";
  d.endpoints = {0x01, 0x81, 0x02, 0x82};
  return d;
}

// The commands start() must send at 500 kbit/s in normal mode, in order: bus off comes first, so
// that the controller is configured while off the bus, and bus on comes last. The acceptance
// filter expands to several commands, which are added one by one.
std::vector<Bytes> startSequence500k() {
  std::vector<Bytes> out{PCANCommand::busOff(),         PCANCommand::controllerMode(0x01),
                         PCANCommand::bitrate(0x001C),  PCANCommand::errorRecords(0x06),
                         PCANCommand::silentMode(0),    PCANCommand::externalVCC(false)};
  for (auto& reg : PCANCommand::setAcceptanceFilter(0, 0, false)) out.push_back(reg);
  out.push_back(PCANCommand::busOn());
  return out;
}

// Waits at most ten seconds; an empty result means that no event came or that the stream has
// ended.
std::optional<CANCore::CANEvent> next(PCANUSBDevice& device) {
  return device.events()->next(std::chrono::steady_clock::now() + 10s);
}

TEST(PCANUSBOverLibUSB, EnumerateOpenStartSendReceiveUnplug) {
  // Declared before the testbed so that it is destroyed after it: the testbed's handler uses this
  // object.
  ScriptedUSBDevice adapter;
  UsbTestbed testbed;
  const std::string sysPath = testbed.add(pcanAdapter());
  testbed.attach(3, adapter);

  Platform::UDev udev;
  // The description is built from what udev finds, not written by hand, so enumeration and open
  // are tested as one path.
  const auto record = udev.findUSBDevice(PCANUSBDevice::usbVendorID, PCANUSBDevice::usbProductID, std::nullopt);
  ASSERT_TRUE(record);
  CANCore::CANDeviceInfo info(Platform::usbDeviceName("pcan", record->locationID), "PCAN-USB", record->vendorID,
                              record->productID, record->locationID, record->serialNumber, record->handle,
                              PCANUSBDevice::deviceCapabilities());
  EXPECT_EQ(info.name, "pcan0120");

  auto device = PCANUSBDevice::open(info);

  // A query before any start: the reply comes on the command pipe.
  adapter.pushBulkIn(0x81, Bytes{0x06, 0x01, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The reply was queued before the query. Its bytes 78 56 34 12 are little-endian and give
  // 0x12345678.
  EXPECT_EQ(device->serialNumber(), 0x12345678u);
  EXPECT_EQ(adapter.bulkOut(0x01), std::vector<Bytes>{PCANCommand::readSerialNumber()});

  device->start(CANBitrate::kbps500, CANMode::normal);
  auto commands = adapter.bulkOut(0x01);
  ASSERT_FALSE(commands.empty());
  // Skips the first command, the serial number query sent before the start.
  EXPECT_EQ(std::vector<Bytes>(commands.begin() + 1, commands.end()), startSequence500k());
  // 8 MHz with prescaler 1 and 1 + 13 + 2 = 16 quanta per bit gives 500 kbit/s.
  EXPECT_EQ(device->bitTiming(), CANCore::CANBitTiming(CANCore::CANBitTimingSegments{8000000, 1, 13, 2, 1}));

  const CANFrame sent(0x123, false, false, false, false, false, {0xDE, 0xAD});
  device->send(sent, CANSendOptions::loopback());
  ASSERT_TRUE(adapter.waitForBulkOut(0x02, 1));
  // The expected bytes come from the encoder itself, so this checks that they reach the message
  // pipe unchanged, not the encoding.
  EXPECT_EQ(adapter.bulkOut(0x02)[0], PCANUSB::PCANEncoder::encode(sent, 0, CANSendOptions::loopback()));

  // One message: a received extended frame, then the echo of ours.
  ASSERT_TRUE(adapter.waitForPendingIn(0x82));
  // The second byte counts two records. In the first, 0x21 means extended with one data byte, and
  // 78 6F 5E 0D is 0x0D5E6F78, which shifted right by 3 gives 0x01ABCDEF. In the second, 61 24 is
  // 0x2461, which shifted right by 5 gives 0x123. The first record's time takes two bytes
  // (0x0010), the second's only one (0x20).
  adapter.pushBulkIn(0x82, Bytes{0x00, 0x02,                                                    //
                                 0x21, 0x78, 0x6F, 0x5E, 0x0D, 0x10, 0x00, 0x5A,                //
                                 0x02, 0x61, 0x24, 0x20, 0xDE, 0xAD, 0x80});
  auto event = next(*device);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANFrame>(*event),
            CANFrame(0x01ABCDEF, true, false, false, false, false, {0x5A}, PCANUSB::PCANDecoder::ticksToMicros(0x10)));
  event = next(*device);
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::get<CANFrame>(*event).isTransmit);
  EXPECT_EQ(std::get<CANFrame>(*event).timestamp, PCANUSB::PCANDecoder::ticksToMicros(0x20));
  // Two frames were delivered but only one counts as received: the echo of our own frame is left
  // out.
  EXPECT_EQ(device->statistics()->rxFrames, 1u);

  // Unplugged: the stream ends, the device still counts as started; sends fail.
  ASSERT_TRUE(adapter.waitForPendingIn(0x82));
  adapter.unplug();
  testbed.remove(sysPath);
  EXPECT_EQ(next(*device), std::nullopt);
  EXPECT_TRUE(device->isStarted());
  EXPECT_THROW(device->send(CANFrame(0x1)), CANCore::CANException);
  device->close();  // bus off fails quietly; close never throws
}

TEST(PCANUSBOverLibUSB, StopAndCloseTakeTheControllerOffTheBus) {
  ScriptedUSBDevice adapter;
  UsbTestbed testbed;
  testbed.add(pcanAdapter());
  testbed.attach(3, adapter);
  auto device = PCANUSBDevice::open(0x0C72, 0x000C);
  device->start(CANBitrate::kbps1000, CANMode::listenOnly);
  // Index 4 is the silent mode command's place in the start sequence. No serial number was queried
  // here, so nothing shifts the positions.
  EXPECT_EQ(adapter.bulkOut(0x01)[4], PCANCommand::silentMode(1));
  // A receive has to be in flight, or stop() would have nothing to cancel.
  ASSERT_TRUE(adapter.waitForPendingIn(0x82));
  device->stop();  // cancels the pending receive, then bus off
  EXPECT_EQ(adapter.bulkOut(0x01).back(), PCANCommand::busOff());
  EXPECT_EQ(adapter.bulkOut(0x01).size(), 16u);
  device->close();
  // close() sends one more bus off, even though stop() has already sent one: the count goes from
  // 16 to 17.
  EXPECT_EQ(adapter.bulkOut(0x01).size(), 17u);
  EXPECT_EQ(adapter.bulkOut(0x01).back(), PCANCommand::busOff());
  EXPECT_EQ(next(*device), std::nullopt);
}

TEST(PCANUSBOverLibUSB, OpeningAnAbsentAdapterFails) {
  // With no device added, the open finds an emulated tree without the adapter.
  UsbTestbed testbed;
  try {
    PCANUSBDevice::open(0x0C72, 0x000C);
    // Reached only if open() returns. FAIL() records the failure and leaves the test without
    // throwing, so the handler below sees only the open's own exception.
    FAIL() << "opened";
  } catch (const CANCore::CANException& e) {
    EXPECT_EQ(e.error(), CANCore::CANError::deviceNotFound());
  }
}

}  // namespace
