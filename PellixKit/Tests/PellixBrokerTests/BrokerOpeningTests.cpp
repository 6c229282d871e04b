// Opening on demand at the configured rate and mode, the settings operations with their revert,
// the busMode advertisement, and reconnection after failures and stream ends.

#include "BrokerFixture.h"

namespace PellixBroker::testing {
namespace {

using CANCore::CANError;
using CANCore::CANMode;

// The openings under test run behind the broker, so most tests here poll with eventually after
// plugIn before they look at a channel. The shared helper filters the BusMode messages a client
// received, and its size serves as a count of advertisements: the one from opening the client is
// the baseline, and later ones show what a settings change told the client.
class BrokerOpening : public BrokerFixture {
 protected:
  std::vector<Message::BusMode> busModes(const std::shared_ptr<RecordingEndpoint>& endpoint) {
    return endpoint->all<Message::BusMode>();
  }
};

TEST_F(BrokerOpening, AnAdapterWithoutSettingsOpensAt500kInNormalMode) {
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  auto started = channels.last()->lastStart();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->first, CANCore::CANBitrate{500000});
  EXPECT_EQ(started->second, CANMode::normal);
  // passive is true here although the channel was started in normal mode and no client exists, so
  // the flag must not be read as another word for listen-only.
  EXPECT_TRUE(row("cnbl1400")->passive);
}

TEST_F(BrokerOpening, ConfiguredSettingsApplyWhenTheAdapterArrives) {
  // Both settings are keyed by adapter name and are in place before the broker starts. The handle
  // given to plugIn plays no part in finding them.
  config.deviceBitsPerSecond = {{"cnbl1400", 250000}};
  config.deviceModes = {{"cnbl1400", CANMode::listenOnly}};
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  EXPECT_EQ(channels.last()->lastStart(), std::make_pair(CANCore::CANBitrate{250000}, CANMode::listenOnly));
}

TEST_F(BrokerOpening, WithoutAutoMonitoringTheFirstStartOpensAndTheLastStopCloses) {
  config.autoMonitorPhysical = false;
  startBroker();
  plugIn("cnbl1400", 11);
  auto a = openedClient(11, "a");
  auto b = openedClient(11, "b");
  broker->wait(broker->start(a));
  EXPECT_TRUE(hasOk(a->messages()));
  broker->wait(broker->start(b));
  // The second start has to join the channel the first one opened. A count of 2 would mean that
  // each client got a channel of its own.
  EXPECT_EQ(channels.madeCount(), 1u);
  broker->wait(broker->stop(a));
  // One of the two starts is still outstanding, so the adapter has to stay open. Only the stop
  // that takes the number of started clients to zero closes it.
  EXPECT_TRUE(isOnBus("cnbl1400"));
  broker->wait(broker->stop(b));
  EXPECT_FALSE(isOnBus("cnbl1400"));
  // The broker's row and the channel are checked separately: a bus that merely reports being off
  // while its channel stays open would pass the line above and fail here.
  EXPECT_TRUE(channels.last()->isClosed());
}

TEST_F(BrokerOpening, WithAutoMonitoringTheLastStopLeavesTheAdapterOpen) {
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  auto a = openedClient(11, "a");
  broker->wait(broker->start(a));
  broker->wait(broker->stop(a));
  // The same start and stop as in the test before, with autoMonitorPhysical left as the fixture
  // sets it. The count of 1 also rules out a close followed by a quick reopen, which isOnBus alone
  // would not show.
  EXPECT_TRUE(isOnBus("cnbl1400"));
  EXPECT_EQ(channels.madeCount(), 1u);
}

TEST_F(BrokerOpening, ANewRateReopensTheAdapterAndIsAdvertisedOnce) {
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  auto client = openedClient(11);
  ASSERT_EQ(busModes(client).size(), 1u);
  EXPECT_EQ(busModes(client)[0].bitrate, CANCore::CANBitrate{500000});

  // The settings operations yield an optional error, so EXPECT_FALSE means that the change
  // succeeded.
  EXPECT_FALSE(broker->wait(broker->setDeviceBitrate("cnbl1400", 250000)));
  // A rate is changed by replacing the channel, not by altering the running one: the first channel
  // must be closed and a second one started at 250000.
  ASSERT_EQ(channels.madeCount(), 2u);
  EXPECT_TRUE(channels.channels()[0]->isClosed());
  EXPECT_EQ(channels.last()->lastStart()->first, CANCore::CANBitrate{250000});
  ASSERT_EQ(busModes(client).size(), 2u);
  EXPECT_EQ(busModes(client)[1].bitrate, CANCore::CANBitrate{250000});
  // The host is handed each stored rate through this record. The repeated request below must leave
  // the channels and the advertisements as they are.
  EXPECT_EQ(recordedBitrates(), (std::vector<std::pair<std::string, std::int64_t>>{{"cnbl1400", 250000}}));

  // The same rate again: nothing to reopen, nothing new to advertise.
  EXPECT_FALSE(broker->wait(broker->setDeviceBitrate("cnbl1400", 250000)));
  EXPECT_EQ(channels.madeCount(), 2u);
  EXPECT_EQ(busModes(client).size(), 2u);
}

TEST_F(BrokerOpening, ARateForAnAbsentAdapterIsStoredForItsArrival) {
  startBroker();
  EXPECT_FALSE(broker->wait(broker->setDeviceBitrate("cnbl1400", 125000)));
  // The rate is recorded before an adapter of that name exists, and no error is returned. The
  // arrival below then has to open at 125000 straight away.
  EXPECT_EQ(recordedBitrates(), (std::vector<std::pair<std::string, std::int64_t>>{{"cnbl1400", 125000}}));
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  EXPECT_EQ(channels.last()->lastStart()->first, CANCore::CANBitrate{125000});
}

TEST_F(BrokerOpening, ARefusedRateIsRevertedRememberedAndRefusedAtOnceNextTime) {
  // Only 1000000 is refused, so the adapter can open at 500000 on arrival and can go back to that
  // rate after the failed change.
  channels.options.refusedBitsPerSecond = {1000000};
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  auto error = broker->wait(broker->setDeviceBitrate("cnbl1400", 1000000));
  ASSERT_TRUE(error);
  // The caller gets the error of the refused attempt even though the return to the old rate
  // worked. Success of the revert must not hide the failure of the request.
  EXPECT_EQ(error->kind, CANError::Kind::bitrateNotSupported);
  // No earlier entry: the host is handed the default back.
  EXPECT_EQ(recordedBitrates(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"cnbl1400", 1000000}, {"cnbl1400", 500000}}));
  EXPECT_TRUE(isOnBus("cnbl1400"));
  EXPECT_EQ(channels.last()->lastStart()->first, CANCore::CANBitrate{500000});
  EXPECT_TRUE(row("cnbl1400")->unsupportedBitsPerSecond.contains(1000000));

  // The count is taken here and compared later, so the test does not depend on how many channels
  // the refused change and its revert needed.
  const auto made = channels.madeCount();
  // The remembered refusal answers this request before anything is stored or opened: the host's
  // record stays at the two entries from the first round and no channel is made.
  EXPECT_EQ(broker->wait(broker->setDeviceBitrate("cnbl1400", 1000000)),
            CANError::notSupported("This adapter can’t run at that bit rate."));
  EXPECT_EQ(recordedBitrates().size(), 2u);
  EXPECT_EQ(channels.madeCount(), made);
}

TEST_F(BrokerOpening, RatesTheAdapterCannotRunAreLearntWhenItOpens) {
  channels.options.supportedBitsPerSecond = std::vector<std::int64_t>{1000000, 500000, 250000, 125000};
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  // The rates are asked of the channel after it went on the bus.
  ASSERT_TRUE(eventually([&] { return !row("cnbl1400")->unsupportedBitsPerSecond.empty(); }));
  // Copied once, so the three checks look at the same set and not at rows fetched at different
  // moments.
  auto unsupported = row("cnbl1400")->unsupportedBitsPerSecond;
  // The ten are rates the broker considers beyond the four the adapter lists, so this number moves
  // when the set of considered rates changes. 800000 is not among the four and must be marked;
  // 500000 is listed and already running, so it must not be.
  EXPECT_EQ(unsupported.size(), 10u);
  EXPECT_TRUE(unsupported.contains(800000));
  EXPECT_FALSE(unsupported.contains(500000));
}

TEST_F(BrokerOpening, AnAdapterRefusingTheRateAtArrivalIsNotRetried) {
  // This is the rate the broker opens with when nothing is configured, so the very first start
  // fails.
  channels.options.refusedBitsPerSecond = {500000};
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return row("cnbl1400")->unsupportedBitsPerSecond.contains(500000); }));
  // A reconnect loop would show up as a pending sleep on the test clock. A refused rate would be
  // refused again, so unlike a timeout it must not start one.
  EXPECT_EQ(clock.pendingSleeps(), 0u);
  EXPECT_EQ(channels.madeCount(), 1u);
}

TEST_F(BrokerOpening, ModeChangesForVirtualOrUnknownBusesStoreNothing) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  for (const std::string name : {"vcan0", "ghost"}) {
    // The request is ignored without an error for both names, so a caller cannot tell from the
    // result that nothing was stored.
    EXPECT_FALSE(broker->wait(broker->setDeviceMode(name, CANMode::listenOnly))) << name;
  }
  EXPECT_TRUE(recordedModes().empty());
}

TEST_F(BrokerOpening, ARefusedListenOnlyModeIsRevertedAndMarkedUnsupported) {
  channels.options.refusedModes = {CANMode::listenOnly};
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  auto client = openedClient(11);
  auto error = broker->wait(broker->setDeviceMode("cnbl1400", CANMode::listenOnly));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, CANError::Kind::modeNotSupported);
  // The host sees the requested mode and then the old one, in that order, so what it stored last
  // matches what the adapter runs.
  EXPECT_EQ(recordedModes(), (std::vector<std::pair<std::string, CANMode>>{{"cnbl1400", CANMode::listenOnly},
                                                                            {"cnbl1400", CANMode::normal}}));
  EXPECT_FALSE(row("cnbl1400")->modeConfigurable);
  EXPECT_TRUE(isOnBus("cnbl1400"));
  // One advertisement came from opening the client and one from the revert. The second one says
  // normal: the listen-only mode that never took effect must not reach the client.
  ASSERT_EQ(busModes(client).size(), 2u);
  EXPECT_EQ(busModes(client)[1].mode, CANMode::normal);
}

TEST_F(BrokerOpening, AModeChangeIsAlwaysAdvertised) {
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  auto client = openedClient(11);
  EXPECT_FALSE(broker->wait(broker->setDeviceMode("cnbl1400", CANMode::listenOnly)));
  EXPECT_EQ(channels.last()->lastStart()->second, CANMode::listenOnly);
  EXPECT_FALSE(broker->wait(broker->setDeviceMode("cnbl1400", CANMode::listenOnly)));
  auto modes = busModes(client);
  // One from opening the client, one from the change and one from the repeated request. This
  // differs from the rate, where setting the same value again advertises nothing.
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[2].mode, CANMode::listenOnly);
}

// One row of the table below. timing is both what the fake channel reports and what the client
// must be told; an empty expected means that the advertisement carries no rate at all.
struct AdvertisementCase {
  const char* name;
  bool configurable;
  std::optional<CANCore::CANBitTiming> timing;
  std::optional<CANCore::CANBitrate> expected;
};

class BrokerAdvertisement : public BrokerFixture, public ::testing::WithParamInterface<AdvertisementCase> {};

TEST_P(BrokerAdvertisement, AdvertisesTheRateTheControllerRuns) {
  const auto& param = GetParam();
  channels.options.bitTiming = param.timing;
  startBroker();
  // The adapter is announced through the monitor directly because the case decides whether its
  // rate is configurable.
  auto info = BrokerFakes::adapterInfo("cnbl1400", 11, param.configurable);
  monitor->arrive(info);
  // The bus is looked for first, and the short circuit keeps isOnBus from being asked before the
  // arrival has been handled.
  ASSERT_TRUE(eventually([&] { return hasBus("cnbl1400") && isOnBus("cnbl1400"); }));
  auto client = openedClient(11);
  auto modes = client->all<Message::BusMode>();
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].bitrate, param.expected);
  EXPECT_EQ(modes[0].bitTiming, param.timing);
}

// The rate follows from clock / (prescaler * (1 + segment 1 + segment 2)). For the first phase
// that is 80000000 / (10 * 16) = 500000, and for the data phase of timingFD it is 80000000 / (2 *
// 20) = 2000000.
const CANCore::CANBitTiming timing500k{{80'000'000, 10, 13, 2, 1}, std::nullopt};
const CANCore::CANBitTiming timingFD{{80'000'000, 10, 13, 2, 1}, CANCore::CANBitTimingSegments{80'000'000, 2, 15, 4, 1}};

// Reported timing decides the rate whether or not the adapter is configurable. Without timing, a
// configurable adapter is advertised at the rate it was set to, while a fixed-rate one gets no
// rate, since the set rate says nothing about what it runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerAdvertisement,
    ::testing::Values(AdvertisementCase{"timingGivesTheRate", true, timing500k, CANCore::CANBitrate{500000}},
                      AdvertisementCase{"dataPhaseToo", true, timingFD, CANCore::CANBitrate{500000, 2000000}},
                      AdvertisementCase{"noTimingConfigurable", true, std::nullopt, CANCore::CANBitrate{500000}},
                      AdvertisementCase{"noTimingFixedRate", false, std::nullopt, std::nullopt},
                      AdvertisementCase{"fixedRateWithTiming", false, timing500k, CANCore::CANBitrate{500000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrokerOpening, ATransientFailureReconnectsWithDoublingDelays) {
  // Three failures are queued: the first is used up by the opening on arrival, the others by the
  // attempts after 1 s and 2 s. The attempt after 4 s finds none left and succeeds.
  channels.failNext(CANError::timedOut());
  channels.failNext(CANError::timedOut());
  channels.failNext(CANError::timedOut());
  startBroker();
  plugIn("cnbl1400", 11);
  for (int seconds : {1, 2, 4}) {
    // The clock may move only once the broker is asleep on it. Advanced earlier, it would pass
    // nobody, and the sleep that starts afterwards would not end.
    ASSERT_TRUE(clock.waitForPendingSleeps(1)) << seconds;
    EXPECT_EQ(row("cnbl1400")->onBus, false);
    clock.advance(std::chrono::seconds(seconds));
  }
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  EXPECT_EQ(clock.requestedSleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));
  // Two reconnect attempts failed on the way, yet a restored adapter must not keep an unreachable
  // reason.
  EXPECT_FALSE(row("cnbl1400")->unreachable);
}

TEST_F(BrokerOpening, DelaysAreCappedAtTheMaximum) {
  // The third delay would double from 2 s to 4 s and is cut to 3 s; the fourth stays there. Four
  // queued failures cover the arrival and three retries, so the attempt after the fourth sleep
  // succeeds.
  config.maxReconnectDelay = 3.0;
  for (int i = 0; i < 4; ++i) channels.failNext(CANError::timedOut());
  startBroker();
  plugIn("cnbl1400", 11);
  for (int seconds : {1, 2, 3, 3}) {
    ASSERT_TRUE(clock.waitForPendingSleeps(1));
    clock.advance(std::chrono::seconds(seconds));
  }
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  EXPECT_EQ(clock.requestedSleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 3s, 3s}));
}

TEST_F(BrokerOpening, APermanentRefusalEndsTheReconnectLoop) {
  channels.failNext(CANError::timedOut());
  // The timeout starts the loop and this error ends it. The one requested sleep is the wait
  // between the two, and the refusal is kept as the unreachable reason.
  channels.failNext(CANError::notSupported("firmware too old"));
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  EXPECT_EQ(row("cnbl1400")->unreachable, std::nullopt);  // no reconnect attempt has failed yet
  clock.advance(1s);
  const auto refusal = CANError::notSupported("firmware too old").description();
  ASSERT_TRUE(eventually([&] { return row("cnbl1400")->unreachable == refusal; }));
  EXPECT_EQ(clock.pendingSleeps(), 0u);
  EXPECT_EQ(clock.requestedSleeps().size(), 1u);
}

TEST_F(BrokerOpening, AStreamEndReportsTheLossAndReconnects) {
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  auto client = openedClient(11);
  broker->wait(broker->start(client));
  // Kept in a variable because last() names the replacement channel once the reconnect has
  // happened.
  auto first = channels.last();
  first->endStream();
  ASSERT_TRUE(client->waitFor([](const auto& m) { return !statusesOf(m).empty(); }));
  auto lost = statusesOf(client->messages())[0];
  // A started client learns of the loss as an error status with the bus off, and of the return as
  // a second status with the bus active.
  EXPECT_EQ(lost.kind, CANCore::CANStatusEvent::Kind::error);
  EXPECT_EQ(lost.busState, CANCore::CANBusState::busOff);
  EXPECT_FALSE(lost.notice);
  EXPECT_TRUE(first->isClosed());
  EXPECT_EQ(recordedLog(), std::vector<std::string>{"cnbl1400 link lost: no reason given"});

  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  clock.advance(1s);
  ASSERT_TRUE(client->waitFor([](const auto& m) { return statusesOf(m).size() >= 2; }));
  EXPECT_EQ(statusesOf(client->messages())[1].busState, CANCore::CANBusState::active);
  EXPECT_EQ(channels.madeCount(), 2u);
  // The time is measured on the test clock from loss to return. The single 1 s wait is the only
  // advance, which makes the figure exact.
  EXPECT_EQ(recordedLog().back(), "cnbl1400 link restored after 1000 ms");
}

TEST_F(BrokerOpening, TakingABusOffIsNotALinkLoss) {
  config.autoMonitorPhysical = false;
  startBroker();
  plugIn("cnbl1400", 11);
  auto client = openedClient(11);
  broker->wait(broker->start(client));
  broker->wait(broker->stop(client));
  // The channel is closed here too, but on request. A status, a log line or a pending sleep would
  // show that the broker took its own close for a lost link.
  EXPECT_TRUE(channels.last()->isClosed());
  EXPECT_TRUE(statusesOf(client->messages()).empty());
  EXPECT_TRUE(recordedLog().empty());
  EXPECT_EQ(clock.pendingSleeps(), 0u);
}

TEST_F(BrokerOpening, ARemoteBusOpensOnlyWhileStartedAndATcpOpenMarksItReachable) {
  startBroker();
  using PellixCannelloni::CannelloniTransport;
  auto tcp = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", {"10.0.0.7", 20000, CannelloniTransport::tcp, 0})));
  auto udp = broker->wait(broker->addRemoteBus(RemoteBusConfig("", {"10.0.0.8", 20000, CannelloniTransport::udp, 20000})));
  ASSERT_TRUE(tcp && udp);
  // The bus without a name gets a generated one. It is the second bus added but the first to need
  // a name, so its number is 0 while its handle is the second in the sequence.
  EXPECT_EQ(udp->name, "remote0");
  EXPECT_EQ(tcp->handle, 0xE000000000000000ULL);
  EXPECT_EQ(udp->handle, 0xE000000000000001ULL);
  EXPECT_EQ(remoteChannels.madeCount(), 0u);
  auto a = openedClient(tcp->handle, "a");
  auto b = openedClient(udp->handle, "b");
  broker->wait(broker->start(a));
  broker->wait(broker->start(b));
  EXPECT_TRUE(hasOk(a->messages()));
  EXPECT_TRUE(hasOk(b->messages()));
  // A completed TCP open proves that the other end is there. UDP has no connection to complete, so
  // its open succeeds without saying anything about the peer.
  EXPECT_EQ(row("lab")->reachability, RemoteReachability::reachable());
  EXPECT_EQ(row("remote0")->reachability, RemoteReachability::unknown());
  {
    // The record is shared with the broker's callbacks. The inner block gives the mutex back
    // before the next wait, which would otherwise run with it held.
    std::lock_guard lock(recordMutex);
    EXPECT_EQ(remoteTimeouts, (std::vector<double>{30.0, 30.0}));
  }
  broker->wait(broker->stop(a));
  // Automatic monitoring does not hold a remote bus open: the last stop closes it, unlike the
  // physical adapter above.
  EXPECT_FALSE(isOnBus("lab"));
}

}  // namespace
}  // namespace PellixBroker::testing
