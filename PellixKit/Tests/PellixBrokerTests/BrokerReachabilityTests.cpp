// Reachability of idle remote buses as device watchers see it: trial opens of TCP buses, host
// probes and listeners of UDP buses, the probe floor and the sweep, network-path changes and
// direct-link reasons; and the remote-bus operations whose effects depend on it (reconnect
// delays, stops during reconnection, removal order, updates racing a removal).

#include <atomic>
#include <future>

#include "BrokerFixture.h"
#include "PellixCannelloni/CannelloniChannel.h"

namespace PellixBroker::testing {
namespace {

using PellixCannelloni::CannelloniConfig;
using PellixCannelloni::CannelloniTransport;
using PellixCannelloni::HostProbe;
using PellixCannelloni::RouteDiagnosis;

// Fixture for remote buses that nobody has opened. A test scripts the outcome of trial opens or
// host probes, triggers a pass with the clock, a probe or a path change, and then compares the
// complete history of device events a watcher received. Visibility to watchers and reachability
// are checked separately because a bus can be shown without being reachable.
class BrokerReachability : public BrokerFixture {
 protected:
  static CannelloniConfig tcp(std::string host) { return {std::move(host), 20000, CannelloniTransport::tcp, 0}; }
  static CannelloniConfig udp(std::string host) { return {std::move(host), 20000, CannelloniTransport::udp, 20001}; }

  /// Trial opens succeed until the test sets `failTrialsWith`.
  void scriptTrials() {
    // The callback looks at failTrialsWith for each trial channel as it is set up, so a test can
    // change the outcome between probes without installing it again. It refuses the start and not
    // the creation, so the failed channel can still be inspected.
    trialChannels.configure = [this](FakeChannel& channel, const CANCore::CANDeviceInfo&) {
      std::lock_guard lock(trialMutex);
      if (failTrialsWith) channel.refuseStart(*failTrialsWith);
    };
  }
  // Passing nullopt makes trials succeed again. The change affects trials set up afterwards, so
  // call it before the probe it is meant for.
  void failTrials(std::optional<CANCore::CANError> error) {
    std::lock_guard lock(trialMutex);
    failTrialsWith = std::move(error);
  }

  // Has to run before seen() or seenBecomes(), which dereference the watcher. The broker must
  // already be started.
  void watch() {
    watcher = RecordingEndpoint::make("watcher");
    broker->wait(broker->watchDevices(watcher));
  }
  /// "+name" for each connected device event the watcher got, "-name" for each disconnected.
  std::vector<std::string> seen() const {
    // This is the whole history in order, not the set of buses now present: a bus that came and
    // went gives "+lab", "-lab".
    std::vector<std::string> list;
    for (const auto& e : watcher->all<Message::DeviceEvent>())
      list.push_back((e.event.kind == CANCore::CANDeviceEvent::Kind::connected ? "+" : "-") + e.event.device.name);
    return list;
  }
  // Compares the full history, so an extra or misplaced event fails the test. It returns at the
  // first match, though; to show that nothing follows, check seen() again after a round trip
  // through the broker.
  bool seenBecomes(const std::vector<std::string>& expected) {
    return eventually([&] { return seen() == expected; });
  }
  // The bus has to exist, since the row is dereferenced without a check.
  RemoteReachability reachabilityOf(const std::string& name) { return row(name)->reachability; }
  /// Lets the floor pass and probes on demand.
  void probeAfterFloor() {
    // The clock moves first: a probe asked for within 5 s of the last one is dropped, and the wait
    // would then return without a new result.
    clock.advance(5s);
    broker->wait(broker->probeNow());
  }

  std::mutex trialMutex;
  // Guarded by trialMutex, because the test sets it while the broker may be setting up a trial
  // channel.
  std::optional<CANCore::CANError> failTrialsWith;
  std::shared_ptr<RecordingEndpoint> watcher;
};

TEST_F(BrokerReachability, ATcpBusAppearsOnlyOnceItsListenOnlyTrialAnswers) {
  // The trial stays unanswered until the test releases it, which gives a moment to see that the
  // bus is known to the broker but not yet announced.
  trialChannels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::start); };
  config.deviceBitsPerSecond = {{"lab", 250000}};
  startBroker();
  watch();
  ASSERT_TRUE(broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("10.0.0.9")))));
  ASSERT_TRUE(trialChannels.waitForChannels(1));
  auto trial = trialChannels.last();
  ASSERT_TRUE(trial->waitUntilHeld(Call::start));
  EXPECT_TRUE(seen().empty());
  trial->release(Call::start);
  ASSERT_TRUE(seenBecomes({"+lab"}));
  EXPECT_TRUE(eventually([&] { return trial->isClosed(); }));
  EXPECT_TRUE(reachabilityOf("lab").isReachable());
  ASSERT_TRUE(trial->lastStart());
  // The trial runs at the rate configured for the bus under its name. Listen-only keeps the trial
  // from acknowledging or sending frames on a bus nobody has asked to use.
  EXPECT_EQ(trial->lastStart()->first.bitsPerSecond, 250000);
  EXPECT_EQ(trial->lastStart()->second, CANCore::CANMode::listenOnly);
  EXPECT_EQ(remoteChannels.madeCount(), 0u);  // the bus itself stays closed
}

// One way for a trial to fail and what must follow. The expected reason is a function so that its
// text is built while the test runs and not when the table is; an empty result means that the bus
// has no reason.
struct TrialCase {
  std::string label;
  CANCore::CANError error;
  RouteDiagnosis::Finding finding;
  bool visible;
  std::function<std::optional<std::string>()> reason;
};

class BrokerTrialFailure : public BrokerReachability, public ::testing::WithParamInterface<TrialCase> {};

TEST_P(BrokerTrialFailure, SettlesTheReachabilityWithItsReason) {
  const auto& c = GetParam();
  scriptTrials();
  failTrials(c.error);
  // The route finding and the failure are both set before the bus is added, because adding it is
  // what sets off the first trial.
  reach.setRouteFinding(c.finding);
  startBroker();
  watch();
  broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("10.0.0.9"))));
  // The two outcomes need different signals to wait for: a visible bus produces an event, while a
  // hidden one produces none and shows its result only in its row.
  if (c.visible) {
    ASSERT_TRUE(seenBecomes({"+lab"}));
  } else {
    ASSERT_TRUE(eventually([&] { return reachabilityOf("lab").isUnreachable(); }));
    EXPECT_TRUE(seen().empty());  // never visible, so never announced
  }
  EXPECT_EQ(reachabilityOf("lab").reason(), c.reason());
  EXPECT_FALSE(trialChannels.last()->isClosed());  // a trial whose start failed is just dropped
}

// A timeout is worded as no response from the host unless the route turns out to be a direct link,
// whose text then replaces it. Other errors keep their own description, whatever the route. A
// denied local network leaves the bus visible and without a reason, even with a direct-link
// finding.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerTrialFailure,
    ::testing::Values(
        TrialCase{"timeout", CANCore::CANError::timedOut(), RouteDiagnosis::Finding::routedViaGateway(), false,
                  [] { return std::optional<std::string>("No response from 10.0.0.9"); }},
        TrialCase{"otherError", CANCore::CANError::disconnected(), RouteDiagnosis::Finding::noRoute(), false,
                  [] { return std::optional<std::string>(CANCore::CANError::disconnected().description()); }},
        TrialCase{"directLink", CANCore::CANError::timedOut(), RouteDiagnosis::Finding::directLinkNoGateway("eth1"), false,
                  [] { return std::optional<std::string>(Broker::directLinkReason("10.0.0.9", "eth1")); }},
        TrialCase{"localNetworkDenied", PellixCannelloni::CannelloniChannel::localNetworkDenied(),
                  RouteDiagnosis::Finding::directLinkNoGateway("eth1"), true, [] { return std::optional<std::string>(); }}),
    [](const auto& info) { return info.param.label; });

TEST_F(BrokerReachability, AVisibleTcpBusLeavesWhenATrialFailsAndReturnsWhenOneAnswers) {
  scriptTrials();
  startBroker();
  watch();
  broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("10.0.0.9"))));
  ASSERT_TRUE(seenBecomes({"+lab"}));
  // The bus was announced by the first trial. The new outcome takes effect only with the next
  // probe, so each change of the script is followed by probeAfterFloor.
  failTrials(CANCore::CANError::timedOut());
  probeAfterFloor();
  ASSERT_TRUE(seenBecomes({"+lab", "-lab"}));
  EXPECT_EQ(reachabilityOf("lab").reason(), "No response from 10.0.0.9");
  failTrials(std::nullopt);
  probeAfterFloor();
  ASSERT_TRUE(seenBecomes({"+lab", "-lab", "+lab"}));
}

TEST_F(BrokerReachability, AUdpBusIsShownOnAnAnswerAndReachableOnlyWhenItsPeerIsHeard) {
  startBroker();
  watch();
  broker->wait(broker->addRemoteBus(RemoteBusConfig("rb", udp("10.0.0.5"))));
  // An answer from the host is enough to show the bus, since an idle UDP bus has no better
  // evidence until its listener hears the peer.
  ASSERT_TRUE(seenBecomes({"+rb"}));
  EXPECT_FALSE(reachabilityOf("rb").isReachable());  // a host that answers proves no peer
  auto listener = reach.listenerFor("10.0.0.5");
  ASSERT_TRUE(listener);
  EXPECT_TRUE(listener->isStarted());
  EXPECT_EQ(listener->config(), udp("10.0.0.5"));
  // Hearing the peer raises the bus from shown to reachable. Watchers were told about it already,
  // so the history must not grow.
  listener->hear();
  ASSERT_TRUE(eventually([&] { return reachabilityOf("rb").isReachable(); }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"+rb"}));  // no second announcement

  reach.setHostAnswer(HostProbe::Result::down("host is down"));
  probeAfterFloor();
  ASSERT_TRUE(seenBecomes({"+rb", "-rb"}));
  EXPECT_EQ(reachabilityOf("rb").reason(), "host is down");
  // The heard peer was forgotten with the down answer: an answering host alone is not reachable.
  reach.setHostAnswer(HostProbe::Result::inconclusive("filtered"));
  probeAfterFloor();
  // An inconclusive probe shows the bus again as an answer would; only a down result hides it.
  ASSERT_TRUE(seenBecomes({"+rb", "-rb", "+rb"}));
  EXPECT_FALSE(reachabilityOf("rb").isReachable());
  EXPECT_EQ(remoteChannels.madeCount() + trialChannels.madeCount(), 0u);  // a UDP bus has no trial open
}

TEST_F(BrokerReachability, OnDemandProbesKeepTheFloorAndTheSweepDoesNot) {
  startBroker();
  broker->wait(broker->addRemoteBus(RemoteBusConfig("rb", udp("10.0.0.5"))));
  ASSERT_TRUE(eventually([&] { return reach.hostProbeCount() == 1; }));
  // Asked for right after the first probe, and again at 4.9 s: both fall under the 5 s floor and
  // must start nothing. The request at 5.0 s is the first that may.
  broker->wait(broker->probeNow());
  clock.advance(4900ms);
  broker->wait(broker->probeNow());
  // One more round trip through the broker before counting, so that a probe started by mistake has
  // a chance to show up.
  broker->wait(broker->snapshot());
  EXPECT_EQ(reach.hostProbeCount(), 1);
  clock.advance(100ms);
  broker->wait(broker->probeNow());
  ASSERT_TRUE(eventually([&] { return reach.hostProbeCount() == 2; }));
  // The sweep sleeps on a clock of its own. The 5 s advanced above therefore did not bring it
  // closer, and its 30 s below leave the floor's clock where it was, right after the second probe.
  ASSERT_TRUE(sweepClock.waitForPendingSleeps(1));
  EXPECT_EQ(sweepClock.requestedSleeps().front(), 30s);
  sweepClock.advance(30s);  // the sweep probes regardless of the floor
  ASSERT_TRUE(eventually([&] { return reach.hostProbeCount() == 3; }));
}

TEST_F(BrokerReachability, LosingTheNetworkHidesBusesThatAreNotReachable) {
  scriptTrials();
  startBroker();
  watch();
  broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("10.0.0.9"))));
  broker->wait(broker->addRemoteBus(RemoteBusConfig("rb", udp("10.0.0.5"))));
  // Only the number of events is awaited, because the two buses settle independently and may be
  // announced in either order.
  ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
  // Set before the path changes, so that a host probe made while the network is down cannot bring
  // the bus back with the earlier answer.
  reach.setHostAnswer(HostProbe::Result::down("network is unreachable"));

  reach.pathChanged(false);
  // The reachable TCP bus stays; the UDP bus (answered, never heard) goes.
  ASSERT_TRUE(eventually([&] { return seen().size() == 3; })) << ::testing::PrintToString(seen());
  EXPECT_EQ(seen().back(), "-rb");
  // The reason comes from the lost network and not from the probe, whose own text is "network is
  // unreachable".
  EXPECT_EQ(reachabilityOf("rb").reason(), "no network connection");
  EXPECT_TRUE(reachabilityOf("lab").isReachable());

  reach.setHostAnswer(HostProbe::Result::up());
  reach.pathChanged(true);
  // Four events in total: two arrivals, the UDP bus leaving and the same bus returning. The TCP
  // bus contributes no more than its arrival.
  ASSERT_TRUE(eventually([&] { return seen().size() == 4; }));
  EXPECT_EQ(seen().back(), "+rb");
}

TEST_F(BrokerReachability, WithoutNetworkADirectLinkReasonReplacesTheGenericOne) {
  reach.setRouteFinding(RouteDiagnosis::Finding::directLinkNoGateway("eth1"));
  startBroker();
  broker->wait(broker->addRemoteBus(RemoteBusConfig("rb", udp("192.168.7.2"))));
  // Waits for the first probe, so the path change acts on a bus that has been looked at once and
  // not on one that is still being added.
  ASSERT_TRUE(eventually([&] { return reach.hostProbeCount() == 1; }));
  reach.pathChanged(false);
  const auto reason = Broker::directLinkReason("192.168.7.2", "eth1");
  ASSERT_TRUE(eventually([&] { return reachabilityOf("rb").reason() == reason; }));
  // The check above compares against the broker's own function and would follow a change in its
  // wording. This one pins the part of the text a user needs.
  EXPECT_NE(reason.find("192.168.7.2 is on a direct link (eth1) with no gateway"), std::string::npos);

  // A new host: the old host's finding no longer applies.
  reach.setRouteFinding(RouteDiagnosis::Finding::routedViaGateway());
  // An empty name in the new configuration keeps the old one, which is why the bus is still found
  // as "rb". The network is still down, so the generic reason comes back.
  ASSERT_TRUE(broker->wait(broker->updateRemoteBus("rb", RemoteBusConfig("", udp("10.1.1.1")))));
  EXPECT_EQ(reachabilityOf("rb").reason(), "no network connection");
}

TEST_F(BrokerReachability, PathUpdatesRestartListenersAndForgetHeardPeers) {
  startBroker();
  watch();
  broker->wait(broker->addRemoteBus(RemoteBusConfig("rb", udp("10.0.0.5"))));
  ASSERT_TRUE(seenBecomes({"+rb"}));
  // Kept in a variable, since listenerFor gives the newest listener for the host once there is a
  // replacement.
  auto first = reach.listenerFor("10.0.0.5");
  first->hear();
  ASSERT_TRUE(eventually([&] { return reachabilityOf("rb").isReachable(); }));
  reach.pathChanged(true);  // no change of the network, still an update
  // listeners() also counts the ones that have stopped, so 2 means the first plus its replacement.
  ASSERT_TRUE(eventually([&] { return first->isStopped() && reach.listeners().size() == 2; }));
  EXPECT_TRUE(reach.listenerFor("10.0.0.5")->isStarted());
  // What was heard belonged to the old path and must be heard again. The bus stays visible
  // meanwhile, so watchers get no event.
  EXPECT_FALSE(reachabilityOf("rb").isReachable());
  EXPECT_EQ(seen(), (std::vector<std::string>{"+rb"}));

  // A listener that ends by itself is forgotten and the next pass starts a new one.
  reach.listenerFor("10.0.0.5")->endByItself();
  // The probe is repeated inside the condition because the broker may learn of the listener's end
  // later than the first request; a probe before that still sees a listener and starts none.
  ASSERT_TRUE(eventually([&] {
    broker->wait(broker->probeNow());
    return reach.listeners().size() == 3;
  }));
  EXPECT_TRUE(reach.listenerFor("10.0.0.5")->isStarted());
}

TEST_F(BrokerReachability, OpeningAUdpBusStopsItsListenerAndGoingIdleRestartsIt) {
  startBroker();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("rb", udp("10.0.0.5"))));
  auto listener = reach.listenerFor("10.0.0.5");
  ASSERT_TRUE(listener);
  auto client = openedClient(info->handle);
  broker->wait(broker->start(client));
  EXPECT_TRUE(listener->isStopped());  // the local port is free before the bus opens
  ASSERT_TRUE(isOnBus("rb"));
  broker->wait(broker->stop(client));
  // The stopped listener and its replacement make two. The bus is idle again, so listening for the
  // peer can resume on the port the channel has given up.
  ASSERT_TRUE(eventually([&] { return reach.listeners().size() == 2; }));
  EXPECT_TRUE(reach.listenerFor("10.0.0.5")->isStarted());
}

// The open holds the bus's turn while its channel takes the local port: a sweep meanwhile starts
// no listener on that port, even once nobody wants the bus any more; the listener comes back when
// the bus is idle again.
TEST_F(BrokerReachability, NoListenerStartsWhileTheBussOpenHoldsItsTurn) {
  remoteChannels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::start); };
  startBroker();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("rb", udp("10.0.0.5"))));
  auto listener = reach.listenerFor("10.0.0.5");
  ASSERT_TRUE(listener);
  auto client = openedClient(info->handle);
  // Not waited for: the channel holds its start, so waiting here would block before the test could
  // release it.
  broker->then(broker->start(client), [](std::exception_ptr) {});
  ASSERT_TRUE(remoteChannels.waitForChannels(1));
  auto channel = remoteChannels.last();
  ASSERT_TRUE(channel->waitUntilHeld(Call::start));
  EXPECT_TRUE(listener->isStopped());
  // Shared with the callback, which completes the promise when the stop is done. The test waits
  // for it only after releasing the start, because the stop cannot finish earlier.
  auto stopped = std::make_shared<std::promise<void>>();
  broker->then(broker->stop(client), [stopped](std::exception_ptr) { stopped->set_value(); });
  ASSERT_TRUE(eventually([&] { return row("rb")->startedCount == 0; }));  // the stop waits for the open

  // At this point nobody wants the bus, but its open still runs. A check of the started count
  // alone would let a listener take the port from under the channel.
  broker->wait(broker->probeNow());
  EXPECT_EQ(reach.listeners().size(), 1u);

  channel->release(Call::start);
  stopped->get_future().get();
  EXPECT_FALSE(isOnBus("rb"));
  // Asserted at once and without polling: the listener has to be back by the time the stop
  // completes.
  ASSERT_EQ(reach.listeners().size(), 2u);
  EXPECT_TRUE(reach.listenerFor("10.0.0.5")->isStarted());
}

// --- Remote-bus operations around reachability and reconnection --------------------------------

TEST_F(BrokerReachability, ReconnectsAfter1_2_4_8_16_30_30SecondsUntilStopped) {
  startBroker();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("10.0.0.9"))));
  auto client = openedClient(info->handle);
  broker->wait(broker->start(client));
  ASSERT_TRUE(isOnBus("lab"));
  // Queued after the successful open, so the failures hit the seven reconnect attempts. The delays
  // double up to 16 s, and the next one would be 32 s but is held at 30 s.
  for (int i = 0; i < 7; ++i) remoteChannels.failNext(CANCore::CANError::timedOut());
  remoteChannels.last()->endStream();
  const std::vector<std::chrono::nanoseconds> delays{1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (auto delay : delays) {
    ASSERT_TRUE(clock.waitForPendingSleeps(1));
    clock.advance(delay);
  }
  // The seventh attempt failed too; the client stops while the next wait runs.
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  EXPECT_EQ(row("lab")->unreachable, CANCore::CANError::timedOut().description());
  broker->wait(broker->stop(client));
  // The stop must cancel the wait in progress. If it did not, the 60 s below would wake the loop
  // and lead to another attempt.
  ASSERT_TRUE(eventually([&] { return clock.pendingSleeps() == 0; }));
  clock.advance(60s);
  broker->wait(broker->snapshot());
  auto sleeps = clock.requestedSleeps();
  // Seven waits that ran out and the one that the stop cut short. The last is dropped before
  // comparing with the expected delays.
  ASSERT_EQ(sleeps.size(), 8u);
  sleeps.pop_back();
  EXPECT_EQ(sleeps, delays);
  EXPECT_EQ(sleeps.size(), 7u);
  EXPECT_EQ(remoteChannels.madeCount(), 1u);  // failed makes are not channels
  EXPECT_FALSE(isOnBus("lab"));
  // The link never came back and the stop ended the effort, so no restored line may follow.
  EXPECT_EQ(recordedLog(), (std::vector<std::string>{"lab link lost: no reason given"}));
}

TEST_F(BrokerReachability, ARestoredLinkLogsTheTimeSinceTheLoss) {
  startBroker();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("10.0.0.9"))));
  auto client = openedClient(info->handle);
  broker->wait(broker->start(client));
  // The attempts after 1 s and 3 s fail and the one at 7 s succeeds. The logged time is the sum of
  // the waits, 1 + 2 + 4 = 7 s, and not just the last of them.
  remoteChannels.failNext(CANCore::CANError::timedOut());
  remoteChannels.failNext(CANCore::CANError::timedOut());
  remoteChannels.last()->endStream();
  for (auto delay : {1s, 2s, 4s}) {
    ASSERT_TRUE(clock.waitForPendingSleeps(1));
    clock.advance(delay);
  }
  ASSERT_TRUE(eventually([&] { return isOnBus("lab"); }));
  ASSERT_TRUE(eventually([&] { return recordedLog().size() == 2; }));
  EXPECT_EQ(recordedLog()[1], "lab link restored after 7000 ms");
  // The line is logged just before the clients are told: wait for the telling too.
  ASSERT_TRUE(client->waitFor([](const auto& m) { return statusesOf(m).size() >= 2; }));
  const auto statuses = statusesOf(client->messages());
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front().busState, CANCore::CANBusState::busOff);
  EXPECT_EQ(statuses.back().busState, CANCore::CANBusState::active);
}

TEST_F(BrokerReachability, RemovalTellsWatchersBeforeItDisconnectsClients) {
  startBroker();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("10.0.0.9"))));
  // One endpoint is both watcher and client, so the two kinds of message land in one list and
  // their order can be compared.
  auto both = RecordingEndpoint::make("both");
  broker->wait(broker->watchDevices(both));
  // The arrival has to be in before clear() runs; coming later, it would take the place of the
  // removal event as the first message.
  ASSERT_TRUE(both->waitFor([](const auto& m) { return !m.empty(); }));
  broker->wait(broker->openChannel(info->handle, both, false));
  broker->wait(broker->start(both));
  both->clear();
  ASSERT_TRUE(broker->wait(broker->removeRemoteBus("lab")));
  ASSERT_TRUE(both->waitForCount(2));
  const auto messages = both->messages();
  ASSERT_TRUE(messages[0].is<Message::DeviceEvent>());
  EXPECT_EQ(messages[0].get_if<Message::DeviceEvent>()->event.kind, CANCore::CANDeviceEvent::Kind::disconnected);
  EXPECT_EQ(messages[1], Message(Message::Error{CANCore::CANError::disconnected()}));
}

TEST_F(BrokerReachability, AnUpdateOfABusRemovedWhileItWaitedAnnouncesNothing) {
  startBroker();
  watch();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("10.0.0.9"))));
  ASSERT_TRUE(seenBecomes({"+lab"}));
  auto client = openedClient(info->handle);
  broker->wait(broker->start(client));
  auto channel = remoteChannels.last();
  // Holding the close of the running channel stops the update halfway, after it has begun and
  // before it can finish, which leaves room for the removal.
  channel->hold(Call::close);
  auto updated = std::make_shared<std::promise<bool>>();
  broker->then<bool>(broker->updateRemoteBus("lab", RemoteBusConfig("", tcp("10.0.0.10"))),
                     [updated](std::exception_ptr, bool ok) { updated->set_value(ok); });
  ASSERT_TRUE(channel->waitUntilHeld(Call::close));  // the update waits for the old channel
  // The removal completes while the old channel's close is still held, so it does not wait behind
  // the update.
  EXPECT_TRUE(broker->wait(broker->removeRemoteBus("lab")));
  channel->release(Call::close);
  // After its wait the update has to look again whether the bus still exists. Carrying on with
  // what it knew before would announce or report a bus that is gone.
  EXPECT_FALSE(updated->get_future().get());
  broker->wait(broker->snapshot());
  EXPECT_EQ(seen(), (std::vector<std::string>{"+lab", "-lab"}));
  EXPECT_TRUE(broker->wait(broker->remoteBusNames()).empty());
  // Each report hands the host the remote buses to keep. A third one, from the update, could bring
  // the removed bus back into the host's list.
  const auto reports = recordedRemoteReports();
  ASSERT_EQ(reports.size(), 2u);  // the add and the removal only
  EXPECT_TRUE(reports.back().empty());
}

TEST_F(BrokerReachability, AnUpdateAnnouncesARenameAsTheOldNameLeavingThenTheNewOneArriving) {
  scriptTrials();
  startBroker();
  watch();
  ASSERT_TRUE(broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("10.0.0.9")))));
  ASSERT_TRUE(seenBecomes({"+lab"}));
  // Same name, new host: watchers hear nothing.
  EXPECT_TRUE(broker->wait(broker->updateRemoteBus("lab", RemoteBusConfig("", tcp("10.0.0.10")))));
  broker->wait(broker->snapshot());
  EXPECT_EQ(seen(), (std::vector<std::string>{"+lab"}));
  // A new name: the old one leaves, then the new one arrives.
  EXPECT_TRUE(broker->wait(broker->updateRemoteBus("lab", RemoteBusConfig("bench", tcp("10.0.0.10")))));
  broker->wait(broker->snapshot());
  EXPECT_EQ(seen(), (std::vector<std::string>{"+lab", "-lab", "+bench"}));
  EXPECT_EQ(broker->wait(broker->remoteBusNames()), std::vector<std::string>{"bench"});
}

TEST_F(BrokerReachability, ABusRemovedWhileItsOpenReadsTheTimingIsNeverAnnouncedAfterTheRemoval) {
  // Trials never answer, so the bus stays hidden until its own open reaches it.
  trialChannels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::start); };
  // The open is held at reading the timing, past its start but before it is finished, so the
  // removal falls between the two.
  remoteChannels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::bitTiming); };
  startBroker();
  watch();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("10.0.0.9"))));
  auto client = openedClient(info->handle);
  broker->then(broker->start(client), [](std::exception_ptr) {});
  ASSERT_TRUE(remoteChannels.waitForChannels(1));
  auto channel = remoteChannels.last();
  ASSERT_TRUE(channel->waitUntilHeld(Call::bitTiming));
  EXPECT_TRUE(broker->wait(broker->removeRemoteBus("lab")));
  channel->release(Call::bitTiming);
  // The open finds its bus gone and has to close the channel it made; the removal came too early
  // to do that for it. The empty history shows that it did not announce the bus either.
  ASSERT_TRUE(eventually([&] { return channel->isClosed(); }));
  broker->wait(broker->snapshot());
  EXPECT_TRUE(seen().empty());
}

TEST_F(BrokerReachability, RenamingABusThatAnOpenShowedMeanwhileTellsTheOldNameLeft) {
  trialChannels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::start); };
  // Only the first channel's timing is held: the update's reopen runs freely.
  remoteChannels.configure = [first = std::make_shared<std::atomic<bool>>(true)](FakeChannel& channel,
                                                                                 const CANCore::CANDeviceInfo&) {
    if (first->exchange(false)) channel.hold(Call::bitTiming);
  };
  startBroker();
  watch();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("10.0.0.9"))));
  auto client = openedClient(info->handle);
  broker->then(broker->start(client), [](std::exception_ptr) {});
  ASSERT_TRUE(remoteChannels.waitForChannels(1));
  auto channel = remoteChannels.last();
  ASSERT_TRUE(channel->waitUntilHeld(Call::bitTiming));
  EXPECT_TRUE(seen().empty());  // hidden while the update begins
  auto updated = std::make_shared<std::promise<bool>>();
  broker->then<bool>(broker->updateRemoteBus("lab", RemoteBusConfig("bench", tcp("10.0.0.9"))),
                     [updated](std::exception_ptr, bool ok) { updated->set_value(ok); });
  // A few turns of the broker let the update reach the bus's lock, behind the open. (Were it
  // later, the test could only pass wrongly, never fail wrongly.)
  for (int turn = 0; turn < 3; ++turn) broker->wait(broker->snapshot());
  channel->release(Call::bitTiming);
  EXPECT_TRUE(updated->get_future().get());
  broker->wait(broker->snapshot());
  // The open shows the bus as "lab" after the rename was requested but before it takes its turn.
  // The update must therefore judge visibility when it acts: going by the hidden state at the
  // request, it would leave watchers with an "lab" that never left.
  EXPECT_EQ(seen(), (std::vector<std::string>{"+lab", "-lab", "+bench"}));
}

TEST_F(BrokerReachability, AKickedBusOfAnotherKindOnlyRaisesItsGenerationAndIsNeverAnnounced) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  watch();
  ASSERT_TRUE(seenBecomes({"+vcan0"}));
  // Neither the probe nor the loss of the network may touch a virtual bus: it is not probed, it
  // stays visible and its reachability remains unknown.
  broker->wait(broker->probeNow());
  reach.pathChanged(false);
  broker->wait(broker->snapshot());
  EXPECT_EQ(seen(), (std::vector<std::string>{"+vcan0"}));
  EXPECT_EQ(reach.hostProbeCount(), 0);
  EXPECT_EQ(reachabilityOf("vcan0"), RemoteReachability::unknown());
}

}  // namespace
}  // namespace PellixBroker::testing
