/*
 * Drives the device monitor and the control object of the client library against a scripted broker
 * on a real socket, or against a socket path where nobody listens. The monitor delivers its
 * results through an event stream and a separate connection error, so the tests check both: which
 * events come out, whether the stream has ended, and whether an error was kept. Control calls
 * block for the broker's answer, and the tests then compare the returned value with the messages
 * the broker recorded. Two tests also compare thread counts from before and after the monitor's
 * life.
 */
#include <gtest/gtest.h>

#include "FakeBroker.h"
#include "PellixClient/AnyCANMonitor.h"
#include "PellixClient/PellixControl.h"

using namespace std::chrono_literals;
using CANCore::CANDeviceEvent;
using CANCore::CANDeviceInfo;
using CANCore::CANError;
using PellixProtocol::PellixMessage;
using PellixTesting::FakeBroker;
using PellixTesting::FakeClient;
using PellixTesting::TempDir;

namespace {

// The model is derived from the name, so two calls with the same arguments build equal values and
// whole events can be compared.
CANDeviceInfo bus(const std::string& name, std::uint64_t handle) {
  CANDeviceInfo info;
  info.name = name;
  info.model = "model of " + name;
  info.handle = handle;
  return info;
}

// The 10 s limit applies to each event, not to the whole drain. An empty result from next means
// either that the stream ended or that the wait ran out, and the isFinished check tells the two
// apart.
std::vector<CANDeviceEvent> drain(Concurrency::AsyncStream<CANDeviceEvent>& stream) {
  std::vector<CANDeviceEvent> events;
  while (auto e = stream.next(std::chrono::steady_clock::now() + 10s)) events.push_back(*e);
  EXPECT_TRUE(stream.isFinished()) << "the stream did not end";
  return events;
}

// Takes a generic predicate, which is why the lambdas passed in need the template keyword before
// is and get_if.
int countOf(const std::vector<PellixMessage>& all, auto predicate) {
  int n = 0;
  for (const auto& m : all) n += predicate(m) ? 1 : 0;
  return n;
}

}  // namespace

// The broker sends six events, and the repeated connect of cnbl0014 is passed through as an event
// of its own. When the connection ends, the monitor adds one disconnection for each bus still
// present: 6 + 3 = 9. vcan1 is not among them because its disconnection was already delivered.
TEST(AnyCANMonitor, BrokerLossReportsEveryKnownBusOnceInNameOrderThenEnds) {
  FakeBroker broker([](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (m.is<PellixMessage::WatchDevices>()) {
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(bus("vcan0", 1))});
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(bus("remote0", 3))});
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(bus("cnbl0014", 2))});
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(bus("cnbl0014", 2))});  // again
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(bus("vcan1", 4))});
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::disconnected(bus("vcan1", 4))});
      client.closeNow();  // the broker quits
    }
  });
  PellixClient::AnyCANMonitor monitor(broker.path(), false);
  monitor.start();
  monitor.start();  // a second start does nothing
  const auto events = drain(*monitor.events());
  ASSERT_EQ(events.size(), 9u);
  // Name order differs from both arrival order (vcan0, remote0, cnbl0014) and handle order (2, 3,
  // 1 here), so neither of those could pass by accident.
  EXPECT_EQ(events[6], CANDeviceEvent::disconnected(bus("cnbl0014", 2)));
  EXPECT_EQ(events[7], CANDeviceEvent::disconnected(bus("remote0", 3)));
  EXPECT_EQ(events[8], CANDeviceEvent::disconnected(bus("vcan0", 1)));
  // A single hello shows that the second start opened no second connection.
  EXPECT_EQ(countOf(broker.received(), [](const auto& m) { return m.template is<PellixMessage::Hello>(); }), 1);
  // Losing a broker after a successful connect is reported through the events, not as a connection
  // error.
  EXPECT_EQ(monitor.connectionError(), std::nullopt);
}

TEST(AnyCANMonitor, StopWhileTheBrokerIsUpEndsTheStreamWithoutDisconnections) {
  FakeBroker broker([](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (m.is<PellixMessage::WatchDevices>())
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(bus("vcan0", 1))});
  });
  const auto threads = PellixTesting::threadCount();
  {
    PellixClient::AnyCANMonitor monitor(broker.path(), false);
    monitor.start();
    auto events = monitor.events();
    // Receiving this event proves that the connection is up and vcan0 is known before stop is
    // called.
    ASSERT_EQ(events->next(std::chrono::steady_clock::now() + 10s), CANDeviceEvent::connected(bus("vcan0", 1)));
    monitor.stop();
    // vcan0 is still connected at the broker, yet stop adds no disconnection for it: the next
    // result is already the end of the stream.
    EXPECT_EQ(events->next(), std::nullopt);
    EXPECT_TRUE(events->isFinished());
    monitor.stop();
  }
  EXPECT_TRUE(broker.waitForClientEnd());
  EXPECT_TRUE(PellixTesting::eventually([&] { return PellixTesting::threadCount() == threads; }))
      << PellixTesting::threadCount() << " threads of the client library, " << threads << " before";
}

TEST(AnyCANMonitor, StopBeforeStartFinishesAtOnce) {
  TempDir dir;
  PellixClient::AnyCANMonitor monitor(dir / "none.sock", false);
  monitor.stop();
  EXPECT_TRUE(monitor.events()->isFinished());
  monitor.start();  // after stop: nothing
  EXPECT_EQ(monitor.connectionError(), std::nullopt);
}

TEST(AnyCANMonitor, NoBrokerWithoutLaunchSetsTheErrorAndLeavesTheStreamOpen) {
  TempDir dir;
  PellixClient::AnyCANMonitor monitor(dir / "none.sock", false);
  monitor.start();
  // start reports no failure itself; the error appears later from another thread, so it is polled
  // for.
  ASSERT_TRUE(PellixTesting::eventually([&] { return monitor.connectionError().has_value(); }));
  EXPECT_EQ(monitor.connectionError(), CANError::deviceNotFound());
  EXPECT_FALSE(monitor.events()->isTerminated());
  // Nothing is queued, and together with the check above this means an idle stream rather than an
  // ended one.
  EXPECT_EQ(monitor.events()->tryNext(), std::nullopt);
}

TEST(AnyCANMonitor, StopWakesAConnectThatWaitsForAHelloAnswer) {
  FakeBroker broker(nullptr);  // never answers
  const auto threads = PellixTesting::threadCount();
  {
    PellixClient::AnyCANMonitor monitor(broker.path(), false);
    monitor.start();
    // Once the hello has reached the broker, the connect is under way and waiting for an answer
    // that will not come.
    ASSERT_TRUE(broker.waitUntil([](const auto& all) { return !all.empty(); }));
    monitor.stop();  // returns without waiting for the 5 s handshake bound
    EXPECT_TRUE(monitor.events()->isFinished());
    // A connect cut short by stop leaves no error behind, unlike one that found no broker.
    EXPECT_EQ(monitor.connectionError(), std::nullopt);
  }
  EXPECT_TRUE(PellixTesting::eventually([&] { return PellixTesting::threadCount() == threads; }))
      << PellixTesting::threadCount() << " threads of the client library, " << threads << " before";
}

// The broker refuses only the name vcan0 and accepts other virtual buses, so both results of one
// request can be seen on one connection.
TEST(PellixControl, RequestsAndTheirMessages) {
  FakeBroker broker([](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (auto* add = m.get_if<PellixMessage::AddVirtualBus>())
      client.send(add->name == "vcan0" ? PellixMessage(PellixMessage::Error{CANError::deviceInUse()})
                                       : PellixMessage(PellixMessage::Ok{}));
    if (m.is<PellixMessage::RemoveRemoteBus>()) client.send(PellixMessage::Error{CANError::deviceNotFound()});
    if (m.is<PellixMessage::ListVirtualBuses>()) client.send(PellixMessage::VirtualBusList{{"vcan0", "vcan1"}});
    if (m.is<PellixMessage::ListRemoteBuses>()) client.send(PellixMessage::RemoteBusList{});
    if (m.is<PellixMessage::AddRemoteBus>()) client.send(PellixMessage::Ok{});
  });
  PellixClient::PellixControl control(broker.path(), false);
  // Not connected yet: answered at once.
  EXPECT_FALSE(control.addVirtualBus("x"));
  EXPECT_TRUE(control.listVirtualBuses().empty());
  control.connect();
  EXPECT_TRUE(control.addVirtualBus(""));
  EXPECT_FALSE(control.addVirtualBus("vcan0"));
  EXPECT_FALSE(control.removeRemoteBus("nope"));
  EXPECT_EQ(control.listVirtualBuses(), (std::vector<std::string>{"vcan0", "vcan1"}));
  // The outcome form returns an optional. An answered but empty list is a value here, while a
  // missing answer would be nullopt.
  EXPECT_EQ(control.listRemoteBusesOutcome(), std::vector<PellixProtocol::RemoteBusSummary>{});
  PellixProtocol::RemoteBusSummary remote{"r", "10.0.0.2", 20001, PellixProtocol::RemoteBusSummary::Transport::udp, 20002};
  EXPECT_TRUE(control.addRemoteBus(remote));
  const auto all = broker.received();
  // The broker records a message before it answers it, so the snapshot holds each request that has
  // returned. The empty name must arrive unchanged, not replaced or dropped by the client.
  EXPECT_EQ(countOf(all, [](const auto& m) {
              auto* add = m.template get_if<PellixMessage::AddVirtualBus>();
              return add && add->name.empty();
            }),
            1);
  EXPECT_EQ(countOf(all, [&](const auto& m) {
              auto* add = m.template get_if<PellixMessage::AddRemoteBus>();
              return add && add->bus == remote;
            }),
            1);
  control.close();
  EXPECT_FALSE(control.addVirtualBus("y"));
  // The plain form gives false both for a refusal and for a closed connection; only the outcome
  // form shows that no answer came.
  EXPECT_EQ(control.addVirtualBusOutcome("y"), std::nullopt);
}
