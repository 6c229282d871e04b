/*
 * Checks how AnyCANMonitor merges the event streams of several driver monitors into one. Starting
 * it starts its drivers, and each event then passes from a driver's own stream through a forwarder
 * into the merged stream, which nextEvent reads with a deadline. Four tests script the drivers
 * with fakes to pin down ordering, start and stop rules and the buffer limit. The last runs the
 * real driver monitors against a simulated USB tree. Order holds within one driver but not between
 * drivers, so the tests sort events by device before comparing them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CANable/CANableMonitor.h"
#include "Concurrency/AsyncStream.h"
#include "Rundle/AnyCANMonitor.h"
#include "UsbTestbed.h"

namespace {

using namespace std::chrono_literals;
using CANCore::CANDeviceEvent;
using CANCore::CANDeviceInfo;
using PlatformTesting::UsbTestbed;
using Rundle::AnyCANMonitor;

// Everything but the name and handle is fixed, so two calls with the same arguments build equal
// values; the event comparisons below rely on that.
CANDeviceInfo info(std::string name, std::uint64_t handle) {
  return CANDeviceInfo(std::move(name), "model", 1, 2, std::nullopt, std::nullopt, handle);
}

/// A driver monitor the test drives: `start` reports what it was given, `yield` reports later.
class FakeMonitor final : public CANCore::CANMonitor {
 public:
  explicit FakeMonitor(std::vector<CANDeviceEvent> atStart = {}) : atStart_(std::move(atStart)) {}
  std::shared_ptr<Concurrency::AsyncStream<CANDeviceEvent>> events() override { return stream_; }
  // The scripted events are in the stream before this returns, so they precede whatever the test
  // yields after starting the monitor.
  void start() override {
    ++starts;
    for (const auto& event : atStart_) stream_->yield(event);
  }
  void stop() override {
    ++stops;
    stream_->finish();
  }
  void yield(CANDeviceEvent event) { stream_->yield(std::move(event)); }

  // Counters rather than flags, so that a repeated start or stop reaching the driver shows up as
  // 2.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  std::vector<CANDeviceEvent> atStart_;
  // Unbounded, so the fake itself loses nothing: when the 200-event burst shrinks to 128, the loss
  // is in the merged stream.
  std::shared_ptr<Concurrency::AsyncStream<CANDeviceEvent>> stream_ =
      Concurrency::AsyncStream<CANDeviceEvent>::make(Concurrency::Buffering::unbounded);
};

// The deadline turns an event that never comes into a failed expectation instead of a hung test.
std::optional<CANDeviceEvent> nextEvent(AnyCANMonitor& monitor) {
  return monitor.events()->next(std::chrono::steady_clock::now() + 10s);
}

TEST(MergedMonitor, ForwardsEveryDriversEventsInEachDriversOrder) {
  auto first = std::make_shared<FakeMonitor>(
      std::vector<CANDeviceEvent>{CANDeviceEvent::connected(info("a0", 1)), CANDeviceEvent::connected(info("a1", 2))});
  auto second = std::make_shared<FakeMonitor>(std::vector<CANDeviceEvent>{CANDeviceEvent::connected(info("b0", 3))});
  AnyCANMonitor monitor({first, second});
  EXPECT_EQ(first->starts, 0);  // nothing watched before start
  monitor.start();
  monitor.start();  // a second start changes nothing
  EXPECT_EQ(first->starts, 1);
  EXPECT_EQ(second->starts, 1);
  second->yield(CANDeviceEvent::disconnected(info("b0", 3)));
  first->yield(CANDeviceEvent::disconnected(info("a0", 1)));

  std::vector<CANDeviceEvent> fromFirst, fromSecond;
  // Five events are due: three scripted ones (a0, a1, b0) and the two disconnects yielded after
  // the start. They may interleave freely, so the first letter of the name sorts them by driver.
  for (int i = 0; i < 5; ++i) {
    const auto event = nextEvent(monitor);
    ASSERT_TRUE(event);
    (event->device.name[0] == 'a' ? fromFirst : fromSecond).push_back(*event);
  }
  EXPECT_EQ(fromFirst, (std::vector<CANDeviceEvent>{CANDeviceEvent::connected(info("a0", 1)),
                                                    CANDeviceEvent::connected(info("a1", 2)),
                                                    CANDeviceEvent::disconnected(info("a0", 1))}));
  EXPECT_EQ(fromSecond, (std::vector<CANDeviceEvent>{CANDeviceEvent::connected(info("b0", 3)),
                                                     CANDeviceEvent::disconnected(info("b0", 3))}));
  monitor.stop();
  EXPECT_EQ(first->stops, 1);
  EXPECT_EQ(second->stops, 1);
  EXPECT_EQ(nextEvent(monitor), std::nullopt);
  EXPECT_TRUE(monitor.events()->isFinished());
}

TEST(MergedMonitor, StopDeliversWhatIsBufferedThenEnds) {
  auto driver = std::make_shared<FakeMonitor>();
  AnyCANMonitor monitor({driver});
  monitor.start();
  driver->yield(CANDeviceEvent::connected(info("a0", 1)));
  // Wait until the forwarder has taken the event, then stop before the consumer reads it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (monitor.events()->bufferedCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  monitor.stop();
  monitor.stop();  // a second stop changes nothing
  driver->yield(CANDeviceEvent::connected(info("late", 2)));
  // The event buffered before the stop is still delivered; the one yielded after it never shows
  // up, and the stream ends instead.
  EXPECT_EQ(nextEvent(monitor), CANDeviceEvent::connected(info("a0", 1)));
  EXPECT_EQ(nextEvent(monitor), std::nullopt);
  monitor.start();  // no restart
  EXPECT_EQ(driver->starts, 1);
}

TEST(MergedMonitor, StopBeforeStartEndsTheStreamAtOnce) {
  auto driver = std::make_shared<FakeMonitor>();
  AnyCANMonitor monitor({driver});
  monitor.stop();
  EXPECT_TRUE(monitor.events()->isFinished());
  // A stop is final even when nothing was started: this start must not reach the driver.
  monitor.start();
  EXPECT_EQ(driver->starts, 0);
}

TEST(MergedMonitor, ALaggingConsumerGetsTheNewest128) {
  std::vector<CANDeviceEvent> burst;
  // The handles number the events 0 to 199, so the survivors show which ones were dropped.
  for (std::uint64_t i = 0; i < 200; ++i) burst.push_back(CANDeviceEvent::connected(info("d", i)));
  auto driver = std::make_shared<FakeMonitor>(burst);
  AnyCANMonitor monitor({driver});
  monitor.start();
  // Once the driver's stream is empty the forwarder holds at most the last event; stop waits
  // for it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (driver->events()->bufferedCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  monitor.stop();
  std::vector<std::uint64_t> handles;
  while (auto event = monitor.events()->tryNext()) handles.push_back(event->device.handle);
  // Must be an assertion that ends the test, since front() and back() on an empty vector are
  // undefined.
  ASSERT_EQ(handles.size(), 128u);
  // 200 events into 128 places drop the oldest 72, handles 0 to 71, leaving 72 to 199.
  EXPECT_EQ(handles.front(), 72u);
  EXPECT_EQ(handles.back(), 199u);
}

TEST(MergedMonitor, TheDriverMonitorsReportRealAdapters) {
  UsbTestbed testbed;
  UsbTestbed::Device attached;
  attached.sysName = "1-2";
  attached.devnum = 3;
  attached.vendor = 0x1D50;
  attached.product = 0x606F;
  attached.serial = "S1";
  testbed.add(attached);

  EXPECT_EQ(AnyCANMonitor::driverMonitors().size(), 5u);  // PCAN-USB, CANdapter, Korlan, gs_usb, CSS
  const auto connected = AnyCANMonitor::connectedDevices();
  ASSERT_EQ(connected.size(), 1u);
  // The digits follow the USB position: bus 1, port 2 gives 0120, as 1-4 gives cand0140 further
  // down.
  EXPECT_EQ(connected[0].name, "cnbl0120");

  // A serial adapter of another driver, plugged in with its port.
  UsbTestbed::Device candapter;
  candapter.sysName = "1-4";
  candapter.devnum = 5;
  candapter.vendor = 0x0403;
  candapter.product = 0x9F80;
  candapter.ttyName = "ttyUSB0";
  testbed.add(candapter);
  ASSERT_EQ(AnyCANMonitor::connectedDevices().size(), 2u);
  EXPECT_EQ(AnyCANMonitor::connectedDevices()[0].name, "cand0140");  // the drivers' order
  // The CANable moved to second place, but its description equals the one from the earlier scan.
  EXPECT_EQ(AnyCANMonitor::connectedDevices()[1], connected[0]);

  AnyCANMonitor monitor;
  monitor.start();
  // The variable names are only a guess at arrival order: either may hold either adapter until the
  // name check below tells them apart.
  const auto serial = nextEvent(monitor);
  ASSERT_TRUE(serial);
  const auto gsusb = nextEvent(monitor);
  ASSERT_TRUE(gsusb);
  // Between drivers the order is not fixed.
  const auto first = serial->device.name == "cand0140" ? gsusb : serial;
  EXPECT_EQ((serial->device.name == "cand0140" ? serial : gsusb)->device.model, "CANdapter");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, CANDeviceEvent::connected(connected[0]));
  EXPECT_EQ(first->device.model, "CANable");
  EXPECT_EQ(first->device.serialNumber, "S1");

  // Same serial number as the first adapter but another port, device number and vendor, so it must
  // be reported as a separate device.
  UsbTestbed::Device plugged = attached;
  plugged.sysName = "1-3";
  plugged.devnum = 4;
  plugged.product = 0x606F;
  plugged.vendor = 0x1CD2;
  const std::string path = testbed.add(plugged);
  const auto arrival = nextEvent(monitor);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->device.name, "cnbl0130");
  // The handle holds the bus number in its upper 32 bits and the device number in its lower ones:
  // bus 1, device 4.
  EXPECT_EQ(arrival->device.handle, (std::uint64_t{1} << 32) | 4);
  testbed.remove(path);
  // The removal carries the same description as the arrival, so a consumer can match the two.
  EXPECT_EQ(nextEvent(monitor), CANDeviceEvent::disconnected(arrival->device));
  monitor.stop();
  EXPECT_EQ(nextEvent(monitor), std::nullopt);  // no removals at stop

  // A PCAN-USB comes first in the drivers' order.
  UsbTestbed::Device pcan;
  pcan.sysName = "1-5";
  pcan.devnum = 6;
  pcan.vendor = 0x0C72;
  pcan.product = 0x000C;
  testbed.add(pcan);
  const auto all = AnyCANMonitor::connectedDevices();
  // The CANdapter, the first CANable and the PCAN-USB; the adapter on 1-3 was removed above.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "pcan0150");
  EXPECT_EQ(all[0].model, "PCAN-USB");
}

}  // namespace
