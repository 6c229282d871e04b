// Start and stop, the device monitor, bus removal with the disconnection of its clients, and
// virtual buses.

#include <atomic>
#include <future>

#include "BrokerFixture.h"

namespace PellixBroker::testing {
namespace {

// Exercises a broker against a fake monitor, fake channels and a fake clock. The usual path is to
// fill in config before startBroker or build makes the broker from it, run broker operations to
// their end with wait, and report adapters through the monitor's arrive and leave. Monitor events
// and channel closes finish in the background, so their effects are polled with eventually or
// waitFor before exact checks. Tests of overlap hold a fake call, start the competing operation
// and only then release it. Results are read from the bus table, the messages recorded at the
// endpoints and the counters of the fakes.
class BrokerLifecycle : public BrokerFixture {};

TEST_F(BrokerLifecycle, VirtualNamesAreReusedButHandlesNever) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  // Stops the test here if the bus is missing, because the next line dereferences the row.
  ASSERT_TRUE(row("vcan0"));
  EXPECT_EQ(row("vcan0")->handle, 0xF000000000000000ULL);
  auto second = broker->wait(broker->addVirtualBus(""));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "vcan1");
  EXPECT_EQ(second->handle, 0xF000000000000001ULL);
  EXPECT_EQ(second->model, "Virtual Bus");
  EXPECT_EQ(second->capabilities.modes, (std::set<CANCore::CANMode>{CANCore::CANMode::normal}));

  EXPECT_TRUE(broker->wait(broker->removeVirtualBus("vcan0")));
  // The freed name is taken before a higher number, so this bus is vcan0 and not vcan2. The handle
  // counter does not go back: the three buses get handles ending in 0, 1 and 2, so a handle kept
  // from the removed vcan0 cannot match the new one.
  auto third = broker->wait(broker->addVirtualBus(""));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->name, "vcan0");
  EXPECT_EQ(third->handle, 0xF000000000000002ULL);
  // The new vcan0 was added after vcan1 yet is listed first, so the list does not follow the order
  // of addition.
  EXPECT_EQ(broker->wait(broker->virtualBusNames()), (std::vector<std::string>{"vcan0", "vcan1"}));
}

TEST_F(BrokerLifecycle, TakenNamesAreRefusedWhateverTheKind) {
  // The repeated name does not make the start fail; it yields one bus, as the last check shows.
  config.virtualBuses = {"vcan0", "vcan0"};
  startBroker();
  plugIn("cnbl1400", 11);
  EXPECT_FALSE(broker->wait(broker->addVirtualBus("vcan0")));
  EXPECT_FALSE(broker->wait(broker->addVirtualBus("cnbl1400")));
  // The name exists but belongs to an adapter, so this call must refuse it just as it refuses an
  // unknown name, and the adapter must stay.
  EXPECT_FALSE(broker->wait(broker->removeVirtualBus("cnbl1400")));
  EXPECT_FALSE(broker->wait(broker->removeVirtualBus("nope")));
  EXPECT_TRUE(hasBus("cnbl1400"));
  EXPECT_EQ(broker->wait(broker->virtualBusNames()), std::vector<std::string>{"vcan0"});
}

TEST_F(BrokerLifecycle, AnAdapterArrivingTwiceIsOneBusAnnouncedTwice) {
  startBroker();
  auto watcher = RecordingEndpoint::make("watcher");
  // Watching begins before the adapter arrives, so both announcements land in this endpoint's
  // record.
  broker->wait(broker->watchDevices(watcher));
  auto info = plugIn("cnbl1400", 11);
  monitor->arrive(info);
  ASSERT_TRUE(watcher->waitFor([](const auto& m) { return m.size() >= 2; }));
  EXPECT_EQ(watcher->all<Message::DeviceEvent>().size(), 2u);
  EXPECT_EQ(broker->wait(broker->snapshot()).size(), 1u);
}

TEST_F(BrokerLifecycle, ARemovedAdapterTellsWatchersFirstThenDisconnectsItsClients) {
  startBroker();
  auto info = plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  // This endpoint is both a client of the bus and a device watcher, so its single message list
  // shows the order of the event and the error.
  auto both = openedClient(11, "both");
  broker->wait(broker->watchDevices(both));
  auto plain = openedClient(11, "plain");
  // Drops the answers to the opening and watching calls, leaving only what the removal sends.
  both->clear();
  plain->clear();

  monitor->leave(info);
  ASSERT_TRUE(eventually([&] { return both->closeAfterFlushCount() == 1 && plain->closeAfterFlushCount() == 1; }));
  std::vector<Message> messages;
  for (const auto& m : both->messages())
    if (!m.is<Message::BusMode>()) messages.push_back(m);  // a late advertisement of the open is no matter here
  // Lists every message, the filtered ones included, so that a failed check shows the real
  // sequence.
  std::string names;
  for (const auto& m : both->messages()) names += std::string(m.name()) + " ";
  ASSERT_EQ(messages.size(), 2u) << names;
  ASSERT_TRUE(messages[0].is<Message::DeviceEvent>()) << names;
  EXPECT_EQ(messages[0].get_if<Message::DeviceEvent>()->event, CANCore::CANDeviceEvent::disconnected(info));
  EXPECT_EQ(firstError(messages), CANCore::CANError::disconnected());
  EXPECT_EQ(firstError(plain->messages()), CANCore::CANError::disconnected());
  // The subscriptions are gone: a start finds no bus.
  broker->wait(broker->start(std::shared_ptr<PellixClientEndpoint>(both)));
  // Only the last message is passed in, because the earlier disconnected error is still recorded
  // and would be found first.
  EXPECT_EQ(firstError({both->messages().back()}), CANCore::CANError::deviceNotFound());
  EXPECT_TRUE(eventually([&] { return channels.last()->isClosed(); }));
}

TEST_F(BrokerLifecycle, MonitorRemovalOfAVirtualHandleIsIgnored) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  auto watcher = RecordingEndpoint::make("watcher");
  broker->wait(broker->watchDevices(watcher));
  watcher->clear();
  monitor->leave(BrokerFakes::adapterInfo("vcan0", 0xF000000000000000ULL));
  plugIn("cnbl1400", 11);  // a later event proves the removal was handled
  EXPECT_TRUE(hasBus("vcan0"));
  // The single event is the arrival of cnbl1400; a removal announced for vcan0 would make it two.
  EXPECT_EQ(watcher->all<Message::DeviceEvent>().size(), 1u);
}

TEST_F(BrokerLifecycle, WithoutAutoMonitoringAnAdapterStaysClosedUntilAClientStartsIt) {
  config.autoMonitorPhysical = false;
  startBroker();
  plugIn("cnbl1400", 11);
  // Checks that no channel was even made, which a closed bus alone would not show.
  EXPECT_EQ(channels.madeCount(), 0u);
  EXPECT_FALSE(isOnBus("cnbl1400"));
}

TEST_F(BrokerLifecycle, SessionIdentifiersDifferAndAreNeverZero) {
  auto first = build();
  auto other = Broker::make(config, runtime.executor());
  // Neither broker has been started, so the identifier and the session start must be set by
  // construction.
  EXPECT_NE(first->sessionID, 0u);
  EXPECT_NE(other->sessionID, 0u);
  EXPECT_NE(first->sessionID, other->sessionID);
  EXPECT_DOUBLE_EQ(first->sessionStart, 1.75e9);
}

TEST_F(BrokerLifecycle, SharedTimestampsCountFromConstruction) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  auto a = openedClient(0xF000000000000000ULL, "a");
  auto b = openedClient(0xF000000000000000ULL, "b");
  broker->wait(broker->start(std::shared_ptr<PellixClientEndpoint>(a)));
  broker->wait(broker->start(std::shared_ptr<PellixClientEndpoint>(b)));
  // The fake clock moves only when told to, so this step is the whole time since construction and
  // the frame must carry 1500 microseconds.
  clock.advance(1500us);
  broker->wait(broker->send(a, frame(0x10), {}));
  auto frames = framesOf(b->messages());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sharedTimestamp, 1500u);
}

TEST_F(BrokerLifecycle, StopClosesEveryChannelAndStopsTheMonitor) {
  startBroker();
  plugIn("cnbl1400", 11);
  plugIn("pcan2200", 12);
  // Both buses must be open first, or the loop over the channels could pass without having seen
  // two open ones closed.
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400") && isOnBus("pcan2200"); }));
  auto client = openedClient(11);
  client->clear();
  broker->wait(broker->stop());
  EXPECT_EQ(monitor->stopCount(), 1);
  for (const auto& channel : channels.channels()) EXPECT_TRUE(channel->isClosed());
  EXPECT_TRUE(broker->wait(broker->snapshot()).empty());
  EXPECT_TRUE(client->messages().empty());  // stop sends nothing to clients
  // Nothing comes back after a stop.
  EXPECT_FALSE(broker->wait(broker->addVirtualBus("late")));
}

TEST_F(BrokerLifecycle, AnOpenThatCompletesAfterStopClosesItsChannel) {
  channels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::start); };
  startBroker();
  monitor->arrive(BrokerFakes::adapterInfo("cnbl1400", 11));
  ASSERT_TRUE(channels.waitForChannels(1));
  auto channel = channels.last();
  ASSERT_TRUE(channel->waitUntilHeld(Call::start));
  auto stopped = std::make_shared<std::promise<void>>();
  // Waiting for the stop here would hang the test, since the stop needs the open to end and the
  // release comes further down.
  broker->then(broker->stop(), [stopped](std::exception_ptr) { stopped->set_value(); });
  // The stop has emptied the table (it then waits for the open): only now may the open finish.
  ASSERT_TRUE(eventually([&] { return broker->wait(broker->snapshot()).empty(); }));
  channel->release(Call::start);
  stopped->get_future().get();
  EXPECT_TRUE(eventually([&] { return channel->isClosed(); }));
  // The stop and the late open could each close this channel; a count of 1 shows that only one of
  // them did.
  EXPECT_EQ(channel->count(Call::close), 1);
}

TEST_F(BrokerLifecycle, AStopWhileTheMonitorStartsLeavesNothingRunningAfterIt) {
  std::atomic<int> pathWatches{0};
  // Copied before the setting is replaced, so that the wrapper calls the earlier function and not
  // itself.
  auto paths = config.remote.networkPaths;
  config.remote.networkPaths = [paths, &pathWatches] {
    ++pathWatches;
    return paths();
  };
  monitor->holdStart();
  // The broker is built without being started, because its start will hang in the monitor and must
  // run in the background.
  build();
  auto started = std::make_shared<std::promise<void>>();
  broker->then(broker->start(), [started](std::exception_ptr) { started->set_value(); });
  ASSERT_TRUE(monitor->waitUntilStartHeld());
  // This stop can be waited for although the start is still held, as it does not wait for the
  // monitor's start to return.
  broker->wait(broker->stop());
  monitor->releaseStart();
  started->get_future().get();
  EXPECT_EQ(pathWatches.load(), 0);  // neither the path watch nor the probe sweep began
  EXPECT_EQ(monitor->stopCount(), 2);  // stopped again once its late start was over
  EXPECT_TRUE(broker->wait(broker->snapshot()).empty());
}

TEST_F(BrokerLifecycle, TheDefaultMonitorReportsNothingAndStops) {
  config.monitorFactory = nullptr;
  config.virtualBuses = {"vcan0"};
  startBroker();
  EXPECT_EQ(broker->wait(broker->snapshot()).size(), 1u);
  auto empty = BrokerDefaults::emptyMonitor();
  auto stream = empty->events();
  empty->start();
  empty->stop();
  // After the stop the stream has ended, so next returns empty instead of blocking for an event.
  EXPECT_FALSE(stream->next());
}

TEST_F(BrokerLifecycle, TheDefaultChannelFactoryNamesTheUnknownDevice) {
  auto factory = BrokerDefaults::channelFactory();
  auto info = BrokerFakes::adapterInfo("x", 1);
  info.vendorID = 0x1d50;
  info.productID = 0xab;
  try {
    factory(info);
    // Reached only if the factory returns; it must throw for a device it has no driver for.
    FAIL() << "expected a refusal";
  } catch (const CANCore::CANException& e) {
    // The identifiers are written as four upper-case hex digits with leading zeros, so 0xab
    // appears as 00AB.
    EXPECT_EQ(e.error(), CANCore::CANError::notSupported("no driver for USB 1D50:00AB"));
  }
}

TEST_F(BrokerLifecycle, APersistedRemoteBusSkippedAtStartIsStillReportedToTheHost) {
  config.virtualBuses = {"vcan0"};
  PellixCannelloni::CannelloniConfig connection("10.0.0.7", 20000, PellixCannelloni::CannelloniTransport::udp, 20000);
  // The second entry uses a name the virtual bus already holds, so it gets no bus while lab does.
  config.remoteBuses = {RemoteBusConfig("lab", connection), RemoteBusConfig("vcan0", connection)};
  startBroker();
  EXPECT_EQ(broker->wait(broker->remoteBusNames()), std::vector<std::string>{"lab"});
  auto reports = recordedRemoteReports();
  // Calling back on an empty list is undefined, so the test stops here if nothing was reported.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (std::vector<RemoteBusConfig>{RemoteBusConfig("lab", connection), RemoteBusConfig("vcan0", connection)}));
  // Later changes keep it too.
  ASSERT_TRUE(broker->wait(broker->removeRemoteBus("lab")));
  // A report carries the full list, not a change: with lab removed, the skipped entry alone
  // remains, although no remote bus is left in the broker.
  EXPECT_EQ(recordedRemoteReports().back(), std::vector<RemoteBusConfig>{RemoteBusConfig("vcan0", connection)});
}

}  // namespace
}  // namespace PellixBroker::testing
