// The device over a real serial port: a pseudo-terminal pair, the test playing the adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "CANCore/CANError.h"
#include "CSSCAN/CSSCANDevice.h"
#include "CSSRecords.h"
#include "Concurrency/AsyncStream.h"
#include "DeviceTestSupport.h"
#include "PtyAdapter.h"

namespace {

using namespace CSSTesting;
using namespace std::chrono_literals;
using AdapterTesting::nextEvent;
using CANCore::CANBitrate;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANMode;
using CSSCAN::CSSCANDevice;
using SerialTesting::PtyAdapter;

TEST(CSSCANOverPty, StartSendReceiveAndHangUp) {
  PtyAdapter adapter;
  auto device = CSSCANDevice::open(adapter.path());  // the port is raw from here on

  device->start(CANBitrate::kbps500, CANMode::normal);
  // The notice is queued by the start itself, so it precedes any frame.
  const auto notice = nextEvent(*device);
  ASSERT_TRUE(notice && std::holds_alternative<CANCore::CANStatusEvent>(*notice));

  // A frame from the bus, the echo of one we sent, and a CAN FD frame with escaped bytes.
  const Bytes fdData(16, 0x7E);
  ASSERT_TRUE(adapter.send(concat({framed(receivedBody(0x01, 3, 250, 0x123, 2, {0x11, 0x22})),
                                   framed(receivedBody(0x02, 3, 260, 0x7FF, 0)),
                                   framed(receivedBody(0x21, 10, 1, 0x2000007E, 10, fdData))})));
  EXPECT_EQ(nextEvent(*device), CANEvent(CANFrame(0x123, false, false, false, false, false, {0x11, 0x22}, 3250000)));
  // The echo of 0x7FF was sent before this frame, so getting this one next shows that the echo was
  // skipped. 0x2000007E is extended identifier 0x7E, and 10 s plus 1 ms give 10001000
  // microseconds.
  EXPECT_EQ(nextEvent(*device),
            CANEvent(CANFrame(0x7E, true, false, true, false, false, CANCore::CANPayload(fdData), 10001000)));

  device->send(CANFrame(0x123, false, false, false, false, false, {0x11, 0x22}));
  // Twelve bytes are the whole record: two flags, the type, four identifier bytes, the length
  // code, two data bytes and two CRC bytes.
  EXPECT_EQ(adapter.receive(12), (Bytes{0x7E, 0x03, 0x00, 0x00, 0x01, 0x23, 0x02, 0x11, 0x22, 0xD8, 0x5B, 0x7E}));
  EXPECT_EQ(device->statistics()->txFrames, 1u);
  EXPECT_EQ(device->statistics()->rxFrames, 2u);

  // Losing the other end finishes the stream but leaves the device started, so close is still
  // needed and must not throw.
  adapter.hangUp();
  EXPECT_EQ(nextEvent(*device), std::nullopt);
  EXPECT_TRUE(device->events()->isFinished());
  EXPECT_TRUE(device->isStarted());
  EXPECT_NO_THROW(device->close());
}

TEST(CSSCANOverPty, NothingIsWrittenByStartStopOrClose) {
  PtyAdapter adapter;
  auto device = CSSCANDevice::open(adapter.path());
  device->start(CANBitrate::kbps1000, CANMode::normal);
  device->stop();
  device->start(CANBitrate::kbps1000, CANMode::normal);
  // Sent after the second start, so it follows both notices in the stream and shows that the port
  // can be read again after a stop.
  ASSERT_TRUE(adapter.send(framed(receivedBody(0x01, 0, 1, 0x5, 0))));
  for (int start = 0; start < 2; ++start) {  // one notice per start
    const auto notice = nextEvent(*device);
    EXPECT_TRUE(notice && std::holds_alternative<CANCore::CANStatusEvent>(*notice));
  }
  EXPECT_EQ(nextEvent(*device), CANEvent(CANFrame(0x5, false, false, false, false, false, {}, 1000)));
  device->close();
  // Every write would have reached the master before close returned.
  EXPECT_TRUE(adapter.receive(1, 0ms).empty());
}

TEST(CSSCANOverPty, OpenErrorsPassThrough) {
  PtyAdapter adapter;
  // Must stay open through the second attempt, which is refused because the port is already held.
  auto first = CSSCANDevice::open(adapter.path());
  try {
    CSSCANDevice::open(adapter.path());
    ADD_FAILURE() << "a second open succeeded";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::deviceInUse());
  }
  first->close();

  // The vendor and product form a pair that the protocol knows, but no such device is expected to
  // be attached, so the lookup itself has to fail.
  const CANCore::CANDeviceInfo info("cssc", "CANmod", 0x04D8, 0xEB18, 0xFEDCBA98u, std::nullopt, 0);
  try {
    CSSCANDevice::open(info);
    ADD_FAILURE() << "opened a device that is not there";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::deviceNotFound());
  }
}

}  // namespace
