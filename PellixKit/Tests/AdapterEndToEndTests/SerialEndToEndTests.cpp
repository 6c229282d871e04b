// A CANdapter reaches the broker: its serial port appears after the USB device, the registry
// opens it through that port, clients share it, and its removal ends them.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "EndToEndSupport.h"
#include "UsbTestbed.h"

namespace {

using namespace std::chrono_literals;
using AdapterEndToEnd::eventually;
using AdapterEndToEnd::readDeviceEvent;
using AdapterEndToEnd::adapterHandle;
using AdapterEndToEnd::tool;
using AdapterEndToEnd::ToolWorld;
using CANCore::CANDeviceEvent;
using PellixProtocol::PellixMessage;
using PellixTesting::ToolProcess;
using PlatformTesting::UsbTestbed;


/// The adapter's side of an emulated serial port: everything the driver wrote, and lines to send.
class PortPeer {
 public:
  explicit PortPeer(int master) : master_(master) {}
  /// Reads what has arrived until `text` is among it (within a generous deadline).
  bool waitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (received_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  void send(const std::string& text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  const std::string& received() const { return received_; }

 private:
  int master_;
  std::string received_;
};

TEST(SerialAdapterEndToEnd, ServeListDumpSendAndUnplug) {
  UsbTestbed testbed;
  ToolWorld world;
  UsbTestbed::Device device;
  device.sysName = "1-2";
  device.devnum = 3;
  device.vendor = 0x0403;
  device.product = 0x6015;
  device.serial = "FT42";
  const std::string sysPath = testbed.add(device);  // the USB device first, without its port

  ToolProcess serve(tool, {"serve"}, world.env());
  ASSERT_TRUE(serve.waitForErr("pellix broker listening at")) << serve.err();
  auto watcher = world.connect("watcher");
  watcher->send(PellixMessage::WatchDevices{});

  // Its serial port appears: now the adapter is reported and opened for monitoring at 500 kbit/s.
  testbed.addSerialPort(device, "ttyUSB0");
  const auto arrival = readDeviceEvent(*watcher, adapterHandle, CANDeviceEvent::Kind::connected);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->device.name, "cand0120");
  EXPECT_EQ(arrival->device.serialNumber, "FT42");
  PortPeer port(testbed.serialPortMaster("ttyUSB0"));
  ASSERT_TRUE(port.waitFor("S6\rA1\rO\r")) << port.received();

  const auto listed = world.run({"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("cand0120\tCANdapter"), std::string::npos) << listed.out;

  auto subscriber = world.connect("subscriber");
  subscriber->send(PellixMessage::OpenChannel{adapterHandle, false});
  subscriber->send(PellixMessage::Start{});
  ASSERT_TRUE(subscriber->readCase<PellixMessage::Ok>(10s));

  ToolProcess dumpA(tool, {"dump", "cand0120"}, world.env());
  ToolProcess dumpB(tool, {"dump", "cand0120"}, world.env());
  ASSERT_TRUE(dumpA.waitForErr("dumping cand0120")) << dumpA.err();
  ASSERT_TRUE(dumpB.waitForErr("dumping cand0120")) << dumpB.err();

  const auto sent = world.run({"send", "cand0120", "123#DEAD"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out.rfind("sent 123s [2] DE AD on cand0120", 0), 0u) << sent.out;
  EXPECT_TRUE(port.waitFor("T1232DEAD\r")) << port.received();

  port.send("t45615A\r");
  EXPECT_TRUE(dumpA.waitForOut("[cand0120] 456s [1] 5A\n")) << dumpA.out();
  EXPECT_TRUE(dumpB.waitForOut("[cand0120] 456s [1] 5A\n")) << dumpB.out();

  testbed.remove(sysPath);
  const auto removal = readDeviceEvent(*watcher, adapterHandle, CANDeviceEvent::Kind::disconnected);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->device, arrival->device);
  const auto error = subscriber->readCase<PellixMessage::Error>(20s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error, CANCore::CANError::disconnected());
  EXPECT_TRUE(subscriber->waitForClose(20s));
  EXPECT_EQ(dumpA.wait(30s), 0) << dumpA.err();
  EXPECT_EQ(dumpB.wait(30s), 0) << dumpB.err();

  serve.kill(SIGTERM);
  EXPECT_EQ(serve.wait(30s), 0) << serve.err();
}

}  // namespace
