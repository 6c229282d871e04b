/*
 * Exercises the USB transports through libusb against a scripted device in an emulated USB tree:
 * opening, control and bulk transfers, and how errors, timeouts, stops, closes and unplugs reach
 * the caller. TransportRig describes a device to the testbed and attaches the scripted side; a
 * test then opens a transport, drives it, and compares the results with what the script recorded.
 * The rig must exist before the transport opens and must outlive it, so it is declared first.
 * Tests that interrupt a read run it on a second thread and wait until it is pending before they
 * act.
 */
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <chrono>
#include <future>
#include <libusb-1.0/libusb.h>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "CANCore/CANError.h"
#include "Platform/Cancellation.h"
#include "Platform/USBTransport.h"
#include "UsbTestbed.h"
#include "TestSupport/Errors.h"
#include "TestSupport/ExitWhileInUse.h"

namespace {

using namespace std::chrono_literals;
using CANCore::CANError;
using CANCore::CANException;
using Platform::Bytes;
using Platform::CANableUSBTransport;
using Platform::PCANUSBTransport;
using Platform::KorlanUSBTransport;
using PlatformTesting::ScriptedUSBDevice;
using PlatformTesting::UsbTestbed;

using PellixTesting::errorOf;

struct TransportRig {
  ScriptedUSBDevice device;  // outlives the testbed's handler
  UsbTestbed testbed;
  std::string sysPath;

  // The default endpoints are one bulk OUT (0x02) and one bulk IN (0x81): bit 7 of an endpoint
  // address gives the direction. Tests for other adapters pass their own list.
  explicit TransportRig(std::uint16_t vendor = 0x1D50, std::uint16_t product = 0x606F, Bytes endpoints = {0x02, 0x81}) {
    UsbTestbed::Device d;
    d.sysName = "1-2";
    d.devnum = 3;
    d.vendor = vendor;
    d.product = product;
    d.endpoints = std::move(endpoints);
    sysPath = testbed.add(d);
    // This number must equal d.devnum, which ties the scripted side to the device just added.
    testbed.attach(3, device);
  }
};

TEST(LibUSBOpen, FindsTheDeviceByIdentityAndLocation) {
  TransportRig rig;
  {
    CANableUSBTransport transport(0x1D50, 0x606F, std::nullopt);
    EXPECT_TRUE(rig.device.sawIoctl(USBDEVFS_DISCONNECT_CLAIM));  // kernel driver detached on claim
    // Closed by hand while the object is still in scope, so the release seen next comes from
    // close() and not from the destructor.
    transport.close();
    EXPECT_TRUE(rig.device.sawIoctl(USBDEVFS_RELEASEINTERFACE));
  }
  { CANableUSBTransport atLocation(0x1D50, 0x606F, 0x01200000u); }
  // Right identity, wrong place: 0x01300000 is port 3 on bus 1, while the name "1-2" puts the
  // rig's device on port 2, 0x01200000.
  EXPECT_EQ(errorOf([] { CANableUSBTransport t(0x1D50, 0x606F, 0x01300000u); }), CANError::deviceNotFound());
  EXPECT_EQ(errorOf([] { CANableUSBTransport t(0x1209, 0x2323, std::nullopt); }), CANError::deviceNotFound());
}

// Each open shares the process's libusb context, made again once the last device closed: an
// adapter opened on a thread still at work while the program exits finds it as well. (No testbed:
// one would outlive the child, and the context is made whether a device is found or not.)
TEST(LibUSBOpen, OpeningStaysPossibleWhileTheProcessExits) {
  PellixTesting::expectUsableWhileExiting(
      [] { (void)errorOf([] { CANableUSBTransport t(0x1209, 0x2323, std::nullopt); }); });
}

TEST(LibUSBOpen, ADeviceHeldByAnotherProgramIsInUse) {
  TransportRig rig;
  // The device is found but its claim fails with EBUSY, which has to surface as "in use" and not
  // as "not found".
  rig.device.refuseClaim(EBUSY);
  EXPECT_EQ(errorOf([] { CANableUSBTransport t(0x1D50, 0x606F, std::nullopt); }), CANError::deviceInUse());
}

TEST(LibUSBOpen, AMissingBulkEndpointIsNamed) {
  // Three of the four PCAN endpoints are present; only the message pipe's IN side, 0x82, is left
  // out, so the error has to name that one.
  TransportRig rig(0x0C72, 0x000C, {0x01, 0x81, 0x02});
  EXPECT_EQ(errorOf([] { PCANUSBTransport t(0x0C72, 0x000C, std::nullopt); }),
            CANError::interfaceUnavailable("bulk endpoint 0x82"));
}

TEST(LibUSBOpen, KorlanEndpointsInOrder) {
  TransportRig rig(0x0483, 0x1234, {0x02, 0x81});
  // The device offers 0x02 and 0x81 only, and the error names 0x04 as the endpoint the open could
  // not find.
  EXPECT_EQ(errorOf([] { KorlanUSBTransport t(0x0483, 0x1234, std::nullopt); }),
            CANError::interfaceUnavailable("bulk endpoint 0x04"));
}

TEST(LibUSBTransfers, ControlRequestsAndBulkPipes) {
  TransportRig rig;
  rig.device.setControlInReply(4, Bytes{1, 2, 3, 4, 5});
  CANableUSBTransport transport(0x1D50, 0x606F, std::nullopt);
  transport.controlOut(0, 1, 0, Bytes{0xEF, 0xBE, 0x00, 0x00});
  EXPECT_EQ(transport.controlIn(4, 0, 0, 40), (Bytes{1, 2, 3, 4, 5}));  // only what was transferred
  EXPECT_EQ(transport.controlIn(4, 0, 0, 3), (Bytes{1, 2, 3}));
  // A zero-length read still goes to the device as a request of its own, which is why four
  // requests are counted below: one out and three in.
  EXPECT_EQ(transport.controlIn(4, 0, 0, 0), Bytes{});
  const auto controls = rig.device.controlRequests();
  ASSERT_EQ(controls.size(), 4u);
  // Request type 0x41 is host-to-device, vendor, interface; 0xC1 below is the same with the
  // direction bit set. The arguments (0, 1, 0) arrive as request 0, value 1, index 0.
  EXPECT_EQ(controls[0], (ScriptedUSBDevice::ControlRequest{0x41, 0, 1, 0, {0xEF, 0xBE, 0x00, 0x00}}));
  EXPECT_EQ(controls[1].requestType, 0xC1);
  EXPECT_EQ(controls[1].request, 4);

  transport.sendFrame(Bytes{9, 8, 7});
  EXPECT_EQ(rig.device.bulkOut(0x02), (std::vector<Bytes>{Bytes{9, 8, 7}}));

  rig.device.pushBulkIn(0x81, Bytes{0xAA, 0xBB});
  // The bytes were queued first, so the read has something to complete with. The empty stop token
  // can never request a stop.
  EXPECT_EQ(transport.receiveFrame(64, {}), (Bytes{0xAA, 0xBB}));
  transport.close();
}

TEST(LibUSBTransfers, RefusedAndShortTransfersFail) {
  TransportRig rig;
  rig.device.stallControlOut(1);
  CANableUSBTransport transport(0x1D50, 0x606F, std::nullopt);
  // Only request 1 is set to stall, so request 2 at the end can show that the pipe survives.
  // libusb reports a stall as LIBUSB_ERROR_PIPE.
  EXPECT_EQ(errorOf([&] { transport.controlOut(1, 0, 0, Bytes(20, 0)); }),
            CANError::transferFailed(LIBUSB_ERROR_PIPE));
  rig.device.shortenBulkOut(10);
  // The device takes 10 of the 20 bytes. A partly sent frame counts as a failure, not as a shorter
  // success.
  EXPECT_EQ(errorOf([&] { transport.sendFrame(Bytes(20, 1)); }), CANError::transferFailed(LIBUSB_ERROR_IO));
  // Nothing changed: the next request goes through.
  transport.controlOut(2, 0, 0, Bytes(8, 0));
  transport.close();
}

TEST(LibUSBTransfers, ATimedCommandReadWithoutAnswerTimesOut) {
  TransportRig rig(0x0C72, 0x000C, {0x01, 0x81, 0x02, 0x82});
  // A timeout of 100 ms keeps the unanswered read short. The same transport then reads a reply
  // pushed later, so a timeout must leave the command pipe usable.
  PCANUSBTransport transport(0x0C72, 0x000C, std::nullopt, Platform::USBTimeouts{100ms});
  EXPECT_EQ(errorOf([&] { transport.receiveCommand(16); }), CANError::timedOut());
  rig.device.pushBulkIn(0x81, Bytes{0x55});
  EXPECT_EQ(transport.receiveCommand(16), Bytes{0x55});
  transport.close();
}

TEST(LibUSBTransfers, StoppingAPendingReceiveCancelsIt) {
  TransportRig rig;
  CANableUSBTransport transport(0x1D50, 0x606F, std::nullopt);
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return transport.receiveFrame(64, stop.get_token()); });
  // Without this wait the stop could come before the read is submitted, and the test would cover
  // the case further down instead of cancelling a transfer in flight.
  ASSERT_TRUE(rig.device.waitForPendingIn(0x81));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  // get() rethrows here what receiveFrame threw on the other thread.
  EXPECT_THROW(pending.get(), Platform::OperationCancelled);
  // Stopped before it starts: nothing is submitted.
  std::stop_source already;
  already.request_stop();
  EXPECT_THROW(transport.receiveFrame(64, already.get_token()), Platform::OperationCancelled);
  // The pipe still works.
  rig.device.pushBulkIn(0x81, Bytes{1});
  EXPECT_EQ(transport.receiveFrame(64, {}), Bytes{1});
  transport.close();
}

TEST(LibUSBTransfers, CloseEndsAPendingReceiveWithDisconnected) {
  TransportRig rig;
  CANableUSBTransport transport(0x1D50, 0x606F, std::nullopt);
  // The error is caught on the worker thread and returned as a value, so get() yields it for
  // comparison instead of throwing.
  auto pending = std::async(std::launch::async, [&] { return errorOf([&] { transport.receiveFrame(64, {}); }); });
  ASSERT_TRUE(rig.device.waitForPendingIn(0x81));
  transport.close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), CANError::disconnected());
  // A second close() must do no harm, and a send after it reports the same error as the
  // interrupted read.
  transport.close();
  EXPECT_EQ(errorOf([&] { transport.sendFrame(Bytes{1}); }), CANError::disconnected());
}

TEST(LibUSBTransfers, UnplugEndsThePendingReceiveAndLaterTransfers) {
  TransportRig rig;
  CANableUSBTransport transport(0x1D50, 0x606F, std::nullopt);
  auto pending = std::async(std::launch::async, [&] { return errorOf([&] { transport.receiveFrame(64, {}); }); });
  ASSERT_TRUE(rig.device.waitForPendingIn(0x81));
  rig.device.unplug();
  // An unplug has two halves: the scripted device stops serving transfers, then its entry leaves
  // the emulated tree.
  rig.testbed.remove(rig.sysPath);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), CANError::disconnected());
  EXPECT_EQ(errorOf([&] { transport.sendFrame(Bytes{1}); }), CANError::disconnected());
  EXPECT_EQ(errorOf([&] { transport.receiveFrame(64, {}); }), CANError::disconnected());
  transport.close();
}

}  // namespace

namespace {

TEST(LibUSBTransfers, ARefusedSubmitAfterUnplugIsADisconnection) {
  TransportRig rig;
  CANableUSBTransport transport(0x1D50, 0x606F, std::nullopt);
  rig.device.unplug();  // the kernel refuses every new URB with ENODEV before udev reports the removal
  // Unlike the test above, the device is not removed from the testbed, so the disconnection has to
  // be told from the refused submit alone, for bulk and control transfers alike.
  EXPECT_EQ(errorOf([&] { transport.receiveFrame(64, {}); }), CANError::disconnected());
  EXPECT_EQ(errorOf([&] { transport.controlOut(2, 0, 0, Bytes(8, 0)); }), CANError::disconnected());
  transport.close();
}

}  // namespace
