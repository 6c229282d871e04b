// The CANdapter and CSS monitors and the devices' open by description, inside umockdev's /sys and
// /dev: the adapter's serial port is an emulated tty whose other side the test plays.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "CANdapter/CANdapterDevice.h"
#include "CANdapter/CANdapterMonitor.h"
#include "CSSCAN/CSSCANDevice.h"
#include "CSSCAN/CSSCANMonitor.h"
#include "CSSCAN/Protocol/CSSCANProtocol.h"
#include "Concurrency/AsyncStream.h"
#include "MonitorTestSupport.h"
#include "UsbTestbed.h"
#include "TestSupport/Errors.h"

namespace {

using namespace std::chrono_literals;
using CANCore::CANDeviceEvent;
using CANCore::CANDeviceInfo;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFrame;
using PlatformTesting::Bytes;
using PlatformTesting::UsbTestbed;
using PlatformTesting::handle;
using PlatformTesting::nextEvent;
using PlatformTesting::usbDevice;

UsbTestbed::Device serialDevice(std::string sysName, std::uint32_t devnum, std::uint16_t vendor, std::uint16_t product,
                               std::optional<std::string> tty = {}, std::optional<std::string> serial = {}) {
  auto d = usbDevice(std::move(sysName), devnum, vendor, product, std::move(serial));
  d.ttyName = std::move(tty);
  return d;
}

template <class Device>
std::optional<CANEvent> nextChannelEvent(Device& device) {
  return device.events()->next(std::chrono::steady_clock::now() + 10s);
}

/// Reads `count` bytes from the adapter's side of the port; fewer when nothing more comes for 10 s.
Bytes receive(int master, std::size_t count) {
  Bytes out;
  while (out.size() < count) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 10000) <= 0) break;
    std::uint8_t buffer[256];
    const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

void send(int master, const Bytes& bytes) {
  ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

using PellixTesting::errorOf;

TEST(CANdapterMonitor, ReportsTheAdapterProductsOnlyAndOpensThemByDescription) {
  UsbTestbed testbed;
  const auto adapter = serialDevice("1-2", 3, 0x0403, 0x6015, "ttyUSB0", "FT1A2B");
  testbed.add(adapter);
  const std::string otherPath = testbed.add(serialDevice("1-3", 4, 0x0403, 0x6001, "ttyUSB1"));  // another FTDI product
  const auto waiting = serialDevice("1-5", 6, 0x0403, 0x6015);  // its port has not appeared yet
  testbed.add(waiting);

  CANdapter::CANdapterMonitor monitor;
  EXPECT_EQ(monitor.USBHotplugMonitor::table().deviceIDs, (std::vector<AdapterChannel::USBDeviceID>{{0x0403, 0x6015}, {0x0403, 0x9F80}}));
  monitor.start();
  const auto first = nextEvent(monitor);
  ASSERT_TRUE(first);
  const CANDeviceInfo expected("cand0120", "CANdapter", 0x0403, 0x6015, 0x01200000, "FT1A2B", handle(3),
                               CANdapter::CANdapterDevice::deviceCapabilities());
  EXPECT_EQ(*first, CANDeviceEvent::connected(expected));
  EXPECT_EQ(CANdapter::CANdapterMonitor::serialPath(first->device), "/dev/ttyUSB0");
  EXPECT_EQ(CANdapter::CANdapterMonitor::connectedDevices(0x0403, CANdapter::CANdapterMonitor::usbProductIDs()),
            std::vector<CANDeviceInfo>{expected});

  // The other product of the vendor is never reported, nor is its removal.
  testbed.remove(otherPath);

  // Open by the description: the start sequence reaches the port, a frame line comes back.
  const int master = testbed.serialPortMaster("ttyUSB0");
  ASSERT_GE(master, 0);
  auto device = CANdapter::CANdapterDevice::open(first->device);
  device->start(CANCore::CANBitrate::kbps500, CANCore::CANMode::normal);
  EXPECT_EQ(receive(master, 10), (Bytes{'C', '\r', 'S', '6', '\r', 'A', '1', '\r', 'O', '\r'}));
  send(master, Bytes{'\r', 't', '1', '2', '3', '1', 'A', 'B', '\r'});
  EXPECT_EQ(nextChannelEvent(*device), CANEvent(CANFrame(0x123, false, false, false, false, false, {0xAB})));
  device->close();

  // A second adapter arrives with its port; then it goes, and cannot be opened any more.
  const std::string secondPath = testbed.add(serialDevice("1-4", 5, 0x0403, 0x9F80, "ttyUSB2"));
  const auto arrival = nextEvent(monitor);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->kind, CANDeviceEvent::Kind::connected);
  EXPECT_EQ(arrival->device.name, "cand0140");
  EXPECT_EQ(arrival->device.model, "CANdapter");
  testbed.remove(secondPath);
  EXPECT_EQ(nextEvent(monitor), CANDeviceEvent::disconnected(arrival->device));
  EXPECT_EQ(CANdapter::CANdapterMonitor::serialPath(arrival->device), std::nullopt);
  EXPECT_EQ(errorOf([&] { CANdapter::CANdapterDevice::open(arrival->device); }), CANError::deviceNotFound());

  // The adapter that was waiting for its serial port is reported once the port appears.
  testbed.addSerialPort(waiting, "ttyUSB3");
  const auto late = nextEvent(monitor);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->kind, CANDeviceEvent::Kind::connected);
  EXPECT_EQ(late->device.name, "cand0150");
  EXPECT_EQ(CANdapter::CANdapterMonitor::serialPath(late->device), "/dev/ttyUSB3");

  monitor.stop();
  EXPECT_EQ(nextEvent(monitor), std::nullopt);  // no removals, the stream ends
}

TEST(CSSCANMonitor, NamesEachModelAndOpensItByDescription) {
  UsbTestbed testbed;
  const auto canmod = serialDevice("1-3", 4, 0x04D8, 0xEB18, "ttyACM0");
  testbed.add(canmod);
  testbed.add(serialDevice("1-5", 6, 0x1CBE, 0x021A, "ttyACM1", "CLX-7"));
  testbed.add(serialDevice("1-6", 7, 0x04D8, 0x000A, "ttyACM2"));  // same vendor, not a CSS adapter
  const auto waiting = serialDevice("1-7", 8, 0x04D8, 0xEB18);  // its port has not appeared yet
  testbed.add(waiting);

  CSSCAN::CSSCANMonitor monitor;
  monitor.start();
  std::vector<CANDeviceInfo> reported;
  for (int i = 0; i < 2; ++i) {
    const auto event = nextEvent(monitor);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, CANDeviceEvent::Kind::connected);
    reported.push_back(event->device);
  }
  std::sort(reported.begin(), reported.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const auto caps = CSSCAN::CSSCANDevice::deviceCapabilities();
  EXPECT_EQ(reported, (std::vector<CANDeviceInfo>{
                          CANDeviceInfo("cssc0130", "CANmod", 0x04D8, 0xEB18, 0x01300000, std::nullopt, handle(4), caps),
                          CANDeviceInfo("cssc0150", "CLX000", 0x1CBE, 0x021A, 0x01500000, "CLX-7", handle(6), caps)}));
  EXPECT_EQ(CSSCAN::CSSCANMonitor::connectedDevices(CSSCAN::CSSCANMonitor::usbDeviceIDs()).size(), 2u);
  EXPECT_TRUE(CSSCAN::CSSCANMonitor::handles(0x1CBE, 0x021A));
  EXPECT_FALSE(CSSCAN::CSSCANMonitor::handles(0x04D8, 0x000A));
  // An identity outside the model table takes the default model.
  EXPECT_EQ(CSSCAN::CSSCANMonitor::table({{0x1234, 0x5678}}).modelFor(0x1234, 0x5678), "CANmod");

  // Open the CANmod by its description: no command goes out; a record comes back as a frame.
  const int master = testbed.serialPortMaster("ttyACM0");
  ASSERT_GE(master, 0);
  auto device = CSSCAN::CSSCANDevice::open(reported[0]);
  device->start(CANCore::CANBitrate::kbps500, CANCore::CANMode::normal);
  const auto notice = nextChannelEvent(*device);
  ASSERT_TRUE(notice && std::holds_alternative<CANCore::CANStatusEvent>(*notice));
  // Type 1, 0 s 5 ms, identifier 0x123, no data, CRC 0x8CA9 (CRC-16/ARC of the body).
  const Bytes body{0x01, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x00, 0x01, 0x23, 0x00};
  Bytes record{0x7E};
  record.insert(record.end(), body.begin(), body.end());
  const std::uint16_t crc = CSSCAN::CSSCANProtocol::checksum(body);
  record.insert(record.end(), {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc), 0x7E});
  send(master, record);
  EXPECT_EQ(nextChannelEvent(*device), CANEvent(CANFrame(0x123, false, false, false, false, false, {}, 5000)));
  device->send(CANFrame(0x123, false, false, false, false, false, {0x11, 0x22}));
  EXPECT_EQ(receive(master, 12), (Bytes{0x7E, 0x03, 0x00, 0x00, 0x01, 0x23, 0x02, 0x11, 0x22, 0xD8, 0x5B, 0x7E}));
  device->close();

  // The board that was waiting for its serial port is reported once the port appears.
  testbed.addSerialPort(waiting, "ttyACM3");
  const auto late = nextEvent(monitor);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->kind, CANDeviceEvent::Kind::connected);
  EXPECT_EQ(late->device.name, "cssc0170");
  EXPECT_EQ(CSSCAN::CSSCANMonitor::serialPath(late->device), "/dev/ttyACM3");
  monitor.stop();
}

}  // namespace
