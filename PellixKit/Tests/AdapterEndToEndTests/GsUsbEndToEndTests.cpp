// A gs_usb adapter reaches the broker: hot-plug, the driver registry, sharing among clients, the
// bit rate and the unplug, through the real programs.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "EndToEndSupport.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerConfiguration.h"
#include "PellixBroker/PellixSocketServer.h"
#include "PellixBroker/UndrivableDevices.h"
#include "PellixProtocol/Message.h"
#include "RawClient.h"
#include "TestSupport/ToolProcess.h"
#include "UsbTestbed.h"

namespace {

using namespace std::chrono_literals;
using PellixProtocol::PellixMessage;
using PellixTest::RawClient;
using AdapterEndToEnd::eventually;
using AdapterEndToEnd::adapterHandle;
using AdapterEndToEnd::tool;
using AdapterEndToEnd::ToolWorld;
using PellixTesting::ToolProcess;
using PlatformTesting::Bytes;
using PlatformTesting::ScriptedUSBDevice;
using PlatformTesting::UsbTestbed;

constexpr std::uint8_t bulkOut = 0x02;
constexpr std::uint8_t bulkIn = 0x81;

Bytes le32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

/// A received classic frame as the adapter sends it (no hardware timestamp).
Bytes receivedFrame(std::uint32_t id, Bytes data) {
  Bytes out = le32s({0xFFFFFFFF, id});
  out.insert(out.end(), {static_cast<std::uint8_t>(data.size()), 0, 0, 0});
  data.resize(8, 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

/// A gs_usb adapter at port 1-1.2 (name "cnbl0112") behind a hub, scripted to answer the
/// driver's requests.
class GsUsbEndToEnd : public ::testing::Test {
 protected:
  GsUsbEndToEnd() {
    UsbTestbed::Device hub;
    hub.sysName = "1-1";
    hub.devnum = 2;
    hub.vendor = 0x05E3;
    hub.product = 0x0608;
    testbed_.add(hub);
    UsbTestbed::Device device;
    device.sysName = "1-1.2";
    device.devnum = 3;
    device.vendor = 0x1D50;
    device.product = 0x606F;
    device.serial = "CNBL42";
    adapter_.setControlInReply(4, le32s({0x00001003, 48000000, 1, 16, 1, 8, 4, 1, 1024, 1}));  // BT_CONST
    sysPath_ = testbed_.add(device);
    testbed_.attach(3, adapter_);
  }

  std::string socketPath() const { return world_.socketPath(); }
  PellixTesting::Environment env() const { return world_.env(); }

  /// The bit-timing requests the adapter received (request 1), in order.
  std::vector<Bytes> bitTimings() const {
    std::vector<Bytes> timings;
    for (const auto& request : adapter_.controlRequests())
      if (request.request == 1) timings.push_back(request.data);
    return timings;
  }
  /// The adapter was put on the bus (a MODE request that starts it).
  bool started() const {
    for (const auto& request : adapter_.controlRequests())
      if (request.request == 2 && !request.data.empty() && request.data[0] == 1) return true;
    return false;
  }

  std::unique_ptr<RawClient> connect(const std::string& name) { return world_.connect(name); }

  ScriptedUSBDevice adapter_;
  UsbTestbed testbed_;
  std::string sysPath_;
  ToolWorld world_;
};

TEST_F(GsUsbEndToEnd, ServeListDumpSendAndUnplug) {
  UsbTestbed::Device bridge;  // a serial bridge no driver can drive: a hint, not a bus
  bridge.sysName = "1-3";
  bridge.devnum = 4;
  bridge.vendor = 0x1A86;
  bridge.product = 0x7523;
  testbed_.add(bridge);
  ToolProcess serve(tool, {"serve"}, env());
  ASSERT_TRUE(serve.waitForErr("pellix broker listening at")) << serve.err();
  // The broker opens the adapter for monitoring as soon as the monitor reports it.
  ASSERT_TRUE(eventually([&] { return started(); })) << serve.err();
  EXPECT_EQ(bitTimings().front(), le32s({0, 13, 2, 1, 6}));  // 500 kbit/s at 48 MHz

  const auto listed = PellixTesting::runTool(tool, {"list"}, env());
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("cnbl0112\tCANable"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("1A86"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.err.rfind("  \u26A0\uFE0E a CH340 USB-serial bridge is attached (USB 1A86:7523, location "
                             "0x01300000). If that is your adapter, it is most likely an SLCAN-style clone",
                             0),
            0u)
      << listed.err;

  auto watcher = connect("watcher");
  watcher->send(PellixMessage::WatchDevices{});
  const auto present = watcher->readUntil(
      [](const RawClient::Message& m) {
        auto* e = m.get_if<PellixMessage::DeviceEvent>();
        return e && e->event.device.handle == adapterHandle;
      },
      10s);
  ASSERT_TRUE(present);
  const auto& presentInfo = present->get_if<PellixMessage::DeviceEvent>()->event.device;
  EXPECT_EQ(presentInfo.name, "cnbl0112");
  EXPECT_EQ(presentInfo.serialNumber, "CNBL42");

  auto subscriber = connect("subscriber");
  subscriber->send(PellixMessage::OpenChannel{adapterHandle, false});
  subscriber->send(PellixMessage::Start{});
  ASSERT_TRUE(subscriber->readCase<PellixMessage::Ok>(10s));

  ToolProcess dumpA(tool, {"dump", "cnbl0112"}, env());
  ToolProcess dumpB(tool, {"dump", "cnbl0112"}, env());
  ASSERT_TRUE(dumpA.waitForErr("dumping cnbl0112")) << dumpA.err();
  ASSERT_TRUE(dumpB.waitForErr("dumping cnbl0112")) << dumpB.err();

  // A third program sends: the adapter receives the frame on its bulk OUT endpoint.
  const auto sent = PellixTesting::runTool(tool, {"send", "cnbl0112", "123#DEAD"}, env());
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out.rfind("sent 123s [2] DE AD on cnbl0112", 0), 0u) << sent.out;
  ASSERT_TRUE(adapter_.waitForBulkOut(bulkOut, 1));
  const Bytes written = adapter_.bulkOut(bulkOut).back();
  ASSERT_EQ(written.size(), 20u);
  EXPECT_EQ(Bytes(written.begin() + 4, written.end()),
            (Bytes{0x23, 0x01, 0, 0, 2, 0, 0, 0, 0xDE, 0xAD, 0, 0, 0, 0, 0, 0}));

  // The adapter receives a frame: both dumps print it.
  adapter_.pushBulkIn(bulkIn, receivedFrame(0x456, {0x5A}));
  EXPECT_TRUE(dumpA.waitForOut("[cnbl0112] 456s [1] 5A\n")) << dumpA.out();
  EXPECT_TRUE(dumpB.waitForOut("[cnbl0112] 456s [1] 5A\n")) << dumpB.out();

  // Unplugged: the watcher is told, the subscriber gets the disconnection and its connection
  // ends, and the dumps end with status 0.
  adapter_.unplug();
  testbed_.remove(sysPath_);
  const auto removed = watcher->readUntil(
      [](const RawClient::Message& m) {
        auto* e = m.get_if<PellixMessage::DeviceEvent>();
        return e && e->event.kind == CANCore::CANDeviceEvent::Kind::disconnected;
      },
      20s);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->get_if<PellixMessage::DeviceEvent>()->event.device, presentInfo);
  const auto error = subscriber->readCase<PellixMessage::Error>(20s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error, CANCore::CANError::disconnected());
  EXPECT_TRUE(subscriber->waitForClose(20s));
  EXPECT_EQ(dumpA.wait(30s), 0) << dumpA.err();
  EXPECT_EQ(dumpB.wait(30s), 0) << dumpB.err();

  const auto after = PellixTesting::runTool(tool, {"list"}, env());
  EXPECT_EQ(after.out.find("cnbl0112"), std::string::npos) << after.out;

  serve.kill(SIGTERM);
  EXPECT_EQ(serve.wait(30s), 0) << serve.err();
}

TEST_F(GsUsbEndToEnd, TheBrokerListsTheDevicesNoDriverCanDrive) {
  EXPECT_TRUE(PellixBroker::UndrivableDevices::attached().empty());  // the gs_usb adapter is drivable
  UsbTestbed::Device bridge;
  bridge.sysName = "1-3";
  bridge.devnum = 4;
  bridge.vendor = 0x1A86;
  bridge.product = 0x7523;
  testbed_.add(bridge);
  UsbTestbed::Device board = bridge;  // an STM32 in its bootloader's firmware-update mode
  board.sysName = "1-4";
  board.devnum = 5;
  board.vendor = 0x0483;
  board.product = 0xDF11;
  testbed_.add(board);

  const auto hints = PellixBroker::UndrivableDevices::driverRegistry();
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].kind, PellixBroker::DiscoveryHint::Kind::stm32InDFUMode);
  EXPECT_EQ(hints[0].devices, std::vector<std::string>{"USB 0483:DF11, location 0x01400000"});
  EXPECT_EQ(hints[1].kind, PellixBroker::DiscoveryHint::Kind::unsupportedSerialAdapter);
  EXPECT_EQ(hints[1].devices, std::vector<std::string>{"USB 1A86:7523, location 0x01300000"});
  const auto devices = PellixBroker::UndrivableDevices::attached();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].kind, PellixBroker::UndrivableDevice::Kind::firmwareUpdateMode);
  EXPECT_EQ(devices[0].count, 1);
  EXPECT_EQ(devices[0].message, hints[0].message);
  EXPECT_EQ(devices[1].kind, PellixBroker::UndrivableDevice::Kind::unsupportedSerialAdapter);
  EXPECT_EQ(devices[1].count, 1);
  EXPECT_EQ(devices[1].message, hints[1].message);
}

TEST_F(GsUsbEndToEnd, ChangingTheBitRateReachesTheAdapter) {
  // The broker as a host builds it, with the default monitor and driver registry.
  PellixBroker::BrokerConfiguration configuration;
  configuration.virtualBuses = {};
  auto broker = PellixBroker::Broker::make(std::move(configuration));
  broker->wait(broker->start());
  PellixBroker::PellixSocketServer server(socketPath(), broker);
  server.start();
  ASSERT_TRUE(eventually([&] { return started(); }));

  auto subscriber = connect("subscriber");
  subscriber->send(PellixMessage::OpenChannel{adapterHandle, false});
  // The subscriber may open the bus while the broker is still bringing it on the bus: then a
  // second mode message follows with the rate.
  auto modeAt = [&](std::int64_t bitsPerSecond) {
    return subscriber->readUntil(
        [&](const RawClient::Message& m) {
          auto* mode = m.get_if<PellixMessage::BusMode>();
          return mode && mode->bitrate == CANCore::CANBitrate(bitsPerSecond);
        },
        20s);
  };
  ASSERT_TRUE(modeAt(500000));

  EXPECT_EQ(broker->wait(broker->setDeviceBitrate("cnbl0112", 250000)), std::nullopt);
  EXPECT_EQ(bitTimings().back(), le32s({0, 13, 2, 1, 12}));  // 250 kbit/s at 48 MHz
  EXPECT_TRUE(modeAt(250000));

  subscriber->close();
  server.stop();
  broker->wait(broker->stop());
}

}  // namespace
