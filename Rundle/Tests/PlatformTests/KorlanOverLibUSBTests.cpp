// A whole Korlan USB2CAN device through the real libusb and libudev, against a scripted adapter
// behind umockdev's usbfs: command pipe 0x04/0x83, message pipe 0x02/0x81.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CANCore/CANDevice.h"
#include "CANCore/CANError.h"
#include "Concurrency/AsyncStream.h"
#include "Korlan/KorlanDevice.h"
#include "Platform/UDev.h"
#include "Platform/USBIdentity.h"
#include "UsbTestbed.h"

namespace {

using namespace std::chrono_literals;
using CANCore::CANBitrate;
using CANCore::CANFrame;
using CANCore::CANMode;
using Korlan::KorlanDevice;
using PlatformTesting::Bytes;
using PlatformTesting::ScriptedUSBDevice;
using PlatformTesting::UsbTestbed;

constexpr std::uint8_t commandOut = 0x04;
constexpr std::uint8_t commandIn = 0x83;
constexpr std::uint8_t messageOut = 0x02;
constexpr std::uint8_t messageIn = 0x81;

Bytes accepting(std::uint8_t code) {
  Bytes reply(16, 0);
  reply[0] = 0x11;
  reply[2] = code;
  reply[15] = 0x22;
  return reply;
}

/// Plays the adapter's command side: answers each of the next `count` commands, in order, once it
/// has been written (so a reply is never there before its command).
class Responder {
 public:
  Responder(ScriptedUSBDevice& adapter, std::size_t already, std::size_t count)
      : thread_([&adapter, already, count] {
          for (std::size_t n = already + 1; n <= already + count; ++n) {
            if (!adapter.waitForBulkOut(commandOut, n)) return;
            adapter.pushBulkIn(commandIn, accepting(adapter.bulkOut(commandOut)[n - 1].at(2)));
          }
        }) {}
  ~Responder() { thread_.join(); }

 private:
  std::thread thread_;
};

struct Rig {
  ScriptedUSBDevice adapter;  // outlives the testbed's handler
  UsbTestbed testbed;
  std::string sysPath;

  Rig() {
    UsbTestbed::Device d;
    d.sysName = "1-3";
    d.devnum = 5;
    d.vendor = 0x0483;
    d.product = 0x1234;
    d.serial = "KRL-0007";
    d.endpoints = {0x04, 0x83, 0x02, 0x81};
    sysPath = testbed.add(d);
    testbed.attach(5, adapter);
  }
};

TEST(KorlanOverLibUSB, EnumerateOpenStartSendReceiveUnplugClose) {
  Rig rig;
  Platform::UDev udev;
  const auto record = udev.findUSBDevice(0x0483, 0x1234, std::nullopt);
  ASSERT_TRUE(record);
  CANCore::CANDeviceInfo info(Platform::usbDeviceName("korl", record->locationID), "Korlan USB2CAN", record->vendorID,
                              record->productID, record->locationID, record->serialNumber, record->handle,
                              KorlanDevice::deviceCapabilities());
  EXPECT_EQ(info.name, "korl0130");
  EXPECT_EQ(info.handle, 0x0000000100000005ull);
  EXPECT_EQ(info.serialNumber, "KRL-0007");

  auto device = KorlanDevice::open(info);
  device->setFilters({CANCore::CANFilter{0x123, 0x7FF, false, false}});
  {
    Responder responder(rig.adapter, 0, 3);  // close, open, filter
    device->start(CANBitrate::kbps500, CANMode::normal);
  }
  EXPECT_TRUE(device->isStarted());
  const auto commands = rig.adapter.bulkOut(commandOut);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], (Bytes{0x11, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22}));
  EXPECT_EQ(commands[1], (Bytes{0x11, 0, 0x02, 0x09, 0, 0x0D, 0x02, 0x01, 0, 0x04, 0, 0, 0, 0x08, 0, 0x22}));
  EXPECT_EQ(commands[2], (Bytes{0x11, 0, 0x05, 0, 0, 0, 0, 0x01, 0x23, 0, 0, 0x07, 0xFF, 0, 0, 0x22}));

  device->send(CANFrame(0x123, false, false, false, false, false, {0x11, 0x22}));
  ASSERT_TRUE(rig.adapter.waitForBulkOut(messageOut, 1));
  EXPECT_EQ(rig.adapter.bulkOut(messageOut)[0],
            (Bytes{0x55, 0, 0, 0, 0x01, 0x23, 0x02, 0x11, 0x22, 0, 0, 0, 0, 0, 0, 0xAA}));

  // One received frame and a bus-off status message in one buffer.
  Bytes rx{0x55, 0, 0, 0, 0, 0x01, 0x23, 2, 0xCA, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0xAA};
  const Bytes busOff{0x55, 3, 0, 0, 0, 0, 0, 0, 4, 0, 255, 7, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0xAA};
  rx.insert(rx.end(), busOff.begin(), busOff.end());
  ASSERT_TRUE(rig.adapter.waitForPendingIn(messageIn));
  rig.adapter.pushBulkIn(messageIn, rx);
  auto event = device->events()->next(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(event);
  CANFrame expected(0x123, false, false, false, false, false, {0xCA, 0xFE});
  expected.timestamp = 256000;
  EXPECT_EQ(std::get<CANFrame>(*event), expected);
  event = device->events()->next(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANCore::CANStatusEvent>(*event).busState, CANCore::CANBusState::busOff);
  EXPECT_EQ(std::get<CANCore::CANStatusEvent>(*event).rxErrors, 7);

  // Unplugged: the stream ends, the device still counts as started; sends fail.
  ASSERT_TRUE(rig.adapter.waitForPendingIn(messageIn));
  rig.adapter.unplug();
  rig.testbed.remove(rig.sysPath);
  EXPECT_EQ(device->events()->next(std::chrono::steady_clock::now() + 10s), std::nullopt);
  EXPECT_TRUE(device->isStarted());
  EXPECT_THROW(device->send(CANFrame(0x1)), CANCore::CANException);
  device->close();  // the close command fails quietly; close never throws
}

TEST(KorlanOverLibUSB, StopAndCloseQuiesceThroughLibUSB) {
  Rig rig;
  auto device = KorlanDevice::open(0x0483, 0x1234);
  {
    Responder responder(rig.adapter, 0, 3);
    device->start(CANBitrate::kbps1000, CANMode::listenOnly);
  }
  ASSERT_TRUE(rig.adapter.waitForPendingIn(messageIn));
  {
    Responder responder(rig.adapter, 3, 1);
    device->stop();  // cancels the pending receive, then the close command and its reply
  }
  auto commands = rig.adapter.bulkOut(commandOut);
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[1][13], 0x09);  // listen-only
  EXPECT_EQ(commands[2], (Bytes{0x11, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22}));  // accept all
  EXPECT_EQ(commands[3][2], 0x03);
  {
    Responder responder(rig.adapter, 4, 1);
    device->close();
  }
  commands = rig.adapter.bulkOut(commandOut);
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[4][2], 0x03);
  EXPECT_TRUE(device->events()->isFinished());
}

TEST(KorlanOverLibUSB, AStaleReplyIsTakenAtOnceAndAnEmptyPipeGivesNothing) {
  Rig rig;
  Platform::KorlanUSBTransport transport(0x0483, 0x1234, std::nullopt);
  rig.adapter.pushBulkIn(commandIn, accepting(0x05));
  EXPECT_EQ(transport.receiveStaleCommandReply(16), accepting(0x05));
  EXPECT_EQ(transport.receiveStaleCommandReply(16), std::nullopt);  // the short drain time-out
  // A reply that comes later is still there for the next command's read.
  rig.adapter.pushBulkIn(commandIn, accepting(0x02));
  EXPECT_EQ(transport.receiveCommand(16), accepting(0x02));
  rig.adapter.unplug();
  EXPECT_THROW(transport.receiveStaleCommandReply(16), CANCore::CANException);
  transport.close();
}

}  // namespace
