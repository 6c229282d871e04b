// The device over a real serial port: a pseudo-terminal pair, the test playing the adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "CANCore/CANError.h"
#include "CANdapter/CANdapterDevice.h"
#include "CANdapter/Protocol/SLCANProtocol.h"
#include "Concurrency/AsyncStream.h"
#include "DeviceTestSupport.h"
#include "PtyAdapter.h"

namespace {

using namespace std::chrono_literals;
using AdapterTesting::nextEvent;
using CANCore::CANBitrate;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANMode;
using CANdapter::CANdapterDevice;
using SerialTesting::PtyAdapter;

TEST(CANdapterOverPty, StartSendReceiveAndHangUp) {
  PtyAdapter adapter;
  auto device = CANdapterDevice::open(adapter.path());  // the port is raw from here on

  device->start(CANBitrate::kbps250, CANMode::normal);
  EXPECT_EQ(adapter.receiveText(10), "C\rS5\rA1\rO\r");

  // The adapter acknowledges the commands and reports two frames with wrapping time stamps.
  ASSERT_TRUE(adapter.send("\r\r\a\rt1232AABBEA5F\rX1ABCDEF0800010203040506070001\r"));
  EXPECT_EQ(nextEvent(*device), CANEvent(CANFrame(0x123, false, false, false, false, false, {0xAA, 0xBB}, 59999000)));
  EXPECT_EQ(nextEvent(*device),
            CANEvent(CANFrame(0x1ABCDEF0, true, false, false, false, false, {0, 1, 2, 3, 4, 5, 6, 7}, 60001000)));

  device->send(CANFrame(0x7FF, false, false, false, false, false, {0xDE, 0xAD}));
  EXPECT_EQ(adapter.receiveText(10), "T7FF2DEAD\r");
  EXPECT_EQ(device->statistics()->txFrames, 1u);
  EXPECT_EQ(device->statistics()->rxFrames, 2u);

  // Unplugged: the stream ends; the device still counts as started until it is closed.
  adapter.hangUp();
  EXPECT_EQ(nextEvent(*device), std::nullopt);
  EXPECT_TRUE(device->events()->isFinished());
  EXPECT_TRUE(device->isStarted());
  EXPECT_NO_THROW(device->close());
  EXPECT_FALSE(device->isStarted());
}

TEST(CANdapterOverPty, StopQuiescesAndNothingReadsThePortAfterwards) {
  PtyAdapter adapter;
  auto device = CANdapterDevice::open(adapter.path());
  device->start(CANBitrate::kbps1000, CANMode::normal);
  EXPECT_EQ(adapter.receiveText(10), "C\rS8\rA1\rO\r");
  device->stop();
  EXPECT_EQ(adapter.receiveText(2), "C\r");

  // Bytes sent while stopped wait in the port for the next start, whose fresh decoder sees them.
  ASSERT_TRUE(adapter.send("T1110\r"));
  device->start(CANBitrate::kbps1000, CANMode::normal);
  EXPECT_EQ(adapter.receiveText(10), "C\rS8\rA1\rO\r");
  EXPECT_EQ(nextEvent(*device), CANEvent(CANFrame(0x111)));
  device->close();
  EXPECT_EQ(adapter.receiveText(2), "C\r");
  EXPECT_EQ(nextEvent(*device), std::nullopt);
}

TEST(CANdapterOverPty, OpenErrorsPassThrough) {
  PtyAdapter adapter;
  auto first = CANdapterDevice::open(adapter.path());
  try {
    CANdapterDevice::open(adapter.path());
    ADD_FAILURE() << "a second open succeeded";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::deviceInUse());
  }
  first->close();
  EXPECT_NO_THROW(CANdapterDevice::open(adapter.path())->close());

  try {
    CANdapterDevice::open(std::string("/nonexistent/ttyUSB9"));
    ADD_FAILURE() << "opened a missing path";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::openFailed(ENOENT));
  }
}

TEST(CANdapterOverPty, OpenByDescriptionWithoutSuchAnAdapterIsDeviceNotFound) {
  // No adapter sits at this location on any machine that runs the tests.
  const CANCore::CANDeviceInfo info("candapter", "CANdapter", CANdapter::SLCANProtocol::vendorID, 0x9F80,
                                    0xFEDCBA98u, std::nullopt, 0);
  try {
    CANdapterDevice::open(info);
    ADD_FAILURE() << "opened a device that is not there";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::deviceNotFound());
  }
}

}  // namespace
