// Client subscriptions: opening, starting, transmitting with echoes and transmitter
// introductions, filters, statistics, notices and the fan-out of received events.

#include <map>

#include "BrokerFixture.h"
#include "PellixProtocol/RecentTransmitters.h"

namespace PellixBroker::testing {
namespace {

using CANCore::CANError;
// The handle these tests expect for the first configured virtual bus. A further bus, such as vcan1
// below, has its handle read from its row instead.
constexpr std::uint64_t vcan0 = 0xF000000000000000ULL;

// Shared setup for the client tests. The configuration is filled in by the constructor and read
// when a test calls startBroker(), so a test changes config, channels or trialChannels before that
// call.
class BrokerClients : public BrokerFixture {
 protected:
  BrokerClients() { config.virtualBuses = {"vcan0"}; }

  // Opens the bus, starts the client and checks that the start was answered with Ok. The messages
  // are then cleared, so the counts in a test begin after the start: the BusMode and Ok answers
  // are not among them.
  std::shared_ptr<RecordingEndpoint> startedClient(std::uint64_t handle, std::string name, bool echoes = false,
                                                   std::optional<PellixProtocol::ProtocolVersion> version =
                                                       PellixProtocol::PellixConstants::protocolVersion) {
    auto endpoint = openedClient(handle, std::move(name), echoes, version);
    broker->wait(broker->start(endpoint));
    EXPECT_TRUE(hasOk(endpoint->messages()));
    endpoint->clear();
    return endpoint;
  }

  /// An open adapter with a started client; returns the adapter's channel.
  std::shared_ptr<FakeChannel> openAdapter() {
    plugIn("cnbl1400", 11);
    // The adapter goes on the bus in the background and here without any client, so this needs
    // autoMonitorPhysical left on. Tests that turn it off call plugIn themselves and let a started
    // client bring the adapter up.
    EXPECT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
    return channels.last();
  }
};

// A refused open is answered with the error alone, with no mode before or after it. The known bus
// has been opened but not started, so its mode comes without a bit rate.
TEST_F(BrokerClients, OpeningAnUnknownBusIsRefusedAndAKnownOneAnsweredWithItsMode) {
  startBroker();
  auto stranger = openedClient(12345);
  EXPECT_EQ(stranger->messages(), (std::vector<Message>{Message::Error{CANError::deviceNotFound()}}));
  auto client = openedClient(vcan0);
  ASSERT_EQ(client->messages().size(), 1u);
  auto mode = client->all<Message::BusMode>();
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(mode[0].handle, vcan0);
  EXPECT_EQ(mode[0].mode, CANCore::CANMode::normal);
  EXPECT_FALSE(mode[0].bitrate);
}

// The second open must not send the mode to the first client again, so each of them still holds
// exactly one BusMode after both opens.
TEST_F(BrokerClients, ASecondClientOfAnUnchangedBusAloneGetsTheMode) {
  startBroker();
  openAdapter();
  auto first = openedClient(11, "first");
  auto second = openedClient(11, "second");
  EXPECT_EQ(first->all<Message::BusMode>().size(), 1u);
  EXPECT_EQ(second->all<Message::BusMode>().size(), 1u);
}

// Takes the refusals from the earliest stage to the latest: no bus opened, a bus opened but not
// started, and a started bus whose mode forbids sending. A separate client is used for each, so
// that firstError finds the refusal meant.
TEST_F(BrokerClients, TransmitRefusalsInOrder) {
  config.deviceModes = {{"cnbl1400", CANCore::CANMode::listenOnly}};
  config.autoMonitorPhysical = false;
  startBroker();
  // With automatic monitoring off nothing needs to be awaited here: the listener's start below is
  // what opens the adapter, in listen-only mode.
  plugIn("cnbl1400", 11);
  auto unopened = RecordingEndpoint::make();
  broker->wait(broker->send(unopened, frame(1), {}));
  EXPECT_EQ(firstError(unopened->messages()), CANError::deviceNotFound());

  auto idle = openedClient(vcan0);
  broker->wait(broker->send(idle, frame(1), {}));
  EXPECT_EQ(firstError(idle->messages()), CANError::notSupported("start the bus before transmitting on it"));

  auto listener = startedClient(11, "listener");
  broker->wait(broker->send(listener, frame(1), {}));
  EXPECT_EQ(firstError(listener->messages()), CANError::notSupported("bus is listen-only"));
}

// The reason given changes with what the broker knows. Right after the stream ends there is only
// the fact that the bus is down; once an attempt to reconnect has failed, that attempt's error is
// given instead.
TEST_F(BrokerClients, SendingOnARemoteBusThatIsDownNamesTheBusThenTheLastFailure) {
  startBroker();
  using PellixCannelloni::CannelloniTransport;
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", {"10.0.0.7", 20000, CannelloniTransport::tcp, 0})));
  auto client = startedClient(info->handle, "client");
  // Ending the stream takes the bus down while the client stays subscribed and started, so its
  // send gets past the earlier refusals.
  remoteChannels.last()->endStream();
  ASSERT_TRUE(eventually([&] { return !isOnBus("lab"); }));
  broker->wait(broker->send(client, frame(1), {}));
  EXPECT_EQ(firstError(client->messages()), CANError::interfaceUnavailable("lab is not on the bus"));

  // The failure must be in place before the clock moves, since moving it lets the broker open the
  // next channel.
  remoteChannels.failNext(CANError::timedOut());
  // The broker's retry sleeps on the test's clock. Advancing before that sleep is pending could
  // leave the retry waiting, so the test first waits for it to appear.
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return row("lab")->unreachable.has_value(); }));
  // Drops the first refusal, which firstError would otherwise return again.
  client->clear();
  broker->wait(broker->send(client, frame(1), {}));
  EXPECT_EQ(firstError(client->messages()), CANError::interfaceUnavailable(CANError::timedOut().description()));
}

// Three kinds of listener share the bus: the sender, which did not ask for echoes, a client of the
// current version, and one of version 2.6, which gets the frames but no transmitter introductions.
TEST_F(BrokerClients, VirtualBusEchoesCarryTheSenderAndReachOnlyTheOthers) {
  startBroker();
  auto a = startedClient(vcan0, "a");
  auto b = startedClient(vcan0, "b");
  auto old = startedClient(vcan0, "old", false, PellixProtocol::ProtocolVersion{2, 6});
  auto sent = frame(0x123, {1, 2, 3});
  sent.timestamp = 999999999;  // a client cannot set the bus's time
  broker->wait(broker->send(a, sent, {}));
  broker->wait(broker->send(a, frame(0x124), {}));
  EXPECT_TRUE(a->messages().empty());

  auto toB = b->messages();
  // Two frames and one introduction: the second frame from the same sender brings no further
  // introduction.
  ASSERT_EQ(toB.size(), 3u);
  ASSERT_TRUE(toB[0].is<Message::Transmitter>());
  EXPECT_EQ(toB[0].get_if<Message::Transmitter>()->transmitter, a->transmitter());
  auto frames = framesOf(toB);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].isTransmit);
  EXPECT_EQ(frames[0].transmitterID, a->transmitterID());
  EXPECT_EQ(frames[0].id, 0x123u);
  // The time the client put in is gone, and the time of the echo is in sharedTimestamp instead.
  EXPECT_FALSE(frames[0].timestamp);
  EXPECT_TRUE(frames[0].sharedTimestamp);

  auto toOld = old->messages();
  // Both are the echoed frames.
  EXPECT_EQ(toOld.size(), 2u);
  EXPECT_TRUE(old->all<Message::Transmitter>().empty());
}

// A connection's transmitter identifier is its id's low 32 bits: once that connection has ended,
// the identifier that comes back 2^32 connections later names another program, which each
// subscriber is told about again, on the bus the first one left as well as on the one it used last.
TEST_F(BrokerClients, AnEndedConnectionsTransmitterIsForgottenAndItsIdentifierIntroducedAgain) {
  config.virtualBuses = {"vcan0", "vcan1"};
  startBroker();
  const std::uint64_t vcan1 = row("vcan1")->handle;
  auto onVcan0 = startedClient(vcan0, "on vcan0");
  auto onVcan1 = startedClient(vcan1, "on vcan1");
  auto steady = startedClient(vcan0, "steady");  // stays connected throughout
  const auto sendOn = [&](const std::shared_ptr<RecordingEndpoint>& sender, std::uint64_t handle) {
    broker->wait(broker->openChannel(handle, sender, false));
    broker->wait(broker->start(sender));
    broker->wait(broker->send(sender, frame(0x100), {}));
  };
  // Low 32 bits that the fixture's other endpoints (counted up from 2^40) never reach.
  constexpr std::uint64_t firstID = (1ULL << 41) | 0xFFFFFFF5u;
  const auto version = PellixProtocol::PellixConstants::protocolVersion;
  auto first = std::make_shared<RecordingEndpoint>(firstID, "first", version);
  // Makes steady known on vcan0 before the identifier is used for the first time, so the later
  // checks show that forgetting one transmitter leaves the others introduced.
  broker->wait(broker->send(steady, frame(0x200), {}));
  sendOn(first, vcan0);
  sendOn(first, vcan1);  // leaves vcan0, where its introduction stays behind
  broker->wait(broker->connectionClosed(first));
  // Adding 2^32 changes only the upper half of the id: the low 32 bits stay 0xFFFFFFF5, so both
  // connections have the same transmitter identifier.
  auto second = std::make_shared<RecordingEndpoint>(firstID + (1ULL << 32), "second", version);
  ASSERT_EQ(second->transmitterID(), first->transmitterID());
  sendOn(second, vcan0);
  // Had the end of the first connection made the broker forget steady as well, this frame would
  // bring a second introduction of it and the list of names below would not match.
  broker->wait(broker->send(steady, frame(0x200), {}));
  sendOn(second, vcan1);

  // Names rather than identifiers are compared, because first and second share an identifier. They
  // are listed in the order they arrived.
  const auto introduced = [](const std::shared_ptr<RecordingEndpoint>& listener) {
    std::vector<std::string> names;
    for (const auto& message : listener->all<Message::Transmitter>()) names.push_back(message.transmitter.name);
    return names;
  };
  EXPECT_EQ(introduced(onVcan0), (std::vector<std::string>{"steady", "first", "second"}));
  EXPECT_EQ(introduced(onVcan1), (std::vector<std::string>{"first", "second"}));
  // Two frames from steady and one each from first and second; on vcan1 there are just the latter
  // two.
  EXPECT_EQ(framesOf(onVcan0->messages()).size(), 4u);
  EXPECT_EQ(framesOf(onVcan1->messages()).size(), 2u);
  // Each introduction comes right before the first frame of the transmitter it names.
  const auto toVcan0 = onVcan0->messages();
  for (std::size_t i = 0; i < toVcan0.size(); ++i) {
    const auto* introduction = toVcan0[i].get_if<Message::Transmitter>();
    if (!introduction) continue;
    // An introduction must be followed by something, so one at the very end fails here before the
    // next element is read.
    ASSERT_LT(i + 1, toVcan0.size());
    const auto* event = toVcan0[i + 1].get_if<Message::Event>();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(std::get<CANCore::CANFrame>(event->event).transmitterID, introduction->transmitter.id);
  }
}

// A client keeps the names of only the transmitters it heard from most recently. One that sends
// again after more short-lived senders than that came and went is introduced again, while one
// that kept sending meanwhile is introduced once; a client that counts as the client library does
// names every frame.
TEST_F(BrokerClients, ATransmitterTheClientMayHaveForgottenIsIntroducedAgainAndOneThatKeepsSendingIsNot) {
  using PellixProtocol::PellixConstants;
  startBroker();
  auto listener = startedClient(vcan0, "listener");
  auto rare = startedClient(vcan0, "rare");
  auto steady = startedClient(vcan0, "steady");
  // The first introduction of rare. The loop then lets enough other transmitters pass for a client
  // at its limit to drop it.
  broker->wait(broker->send(rare, frame(0x100), {}));
  constexpr std::size_t shortLived = PellixConstants::clientTransmitterLimit + 1;
  std::size_t steadyFrames = 0;
  for (std::size_t i = 0; i < shortLived; ++i) {
    // A new connection on each pass, so each frame comes from a transmitter the listener has not
    // heard. They share one name, so the map below adds them up under it.
    auto sender = startedClient(vcan0, "short-lived");
    broker->wait(broker->send(sender, frame(0x200), {}));
    broker->wait(broker->connectionClosed(sender));
    // The first pass counts too, as i is 0 there. After that steady sends once per half of
    // brokerTransmitterLimit short-lived senders, so fewer others than that limit come between two
    // of its frames and it stays among the recent ones.
    if (i % (PellixConstants::brokerTransmitterLimit / 2) == 0) {
      broker->wait(broker->send(steady, frame(0x300), {}));
      ++steadyFrames;
    }
  }
  // By now clientTransmitterLimit + 1 other senders have been heard since the first frame of rare,
  // so this frame has to come with a new introduction.
  broker->wait(broker->send(rare, frame(0x100), {}));

  // Replays what the listener received through the same kind of bounded list, at the client's
  // limit. Messages must be taken in the order they arrived, since both an introduction and a
  // frame change which transmitters count as recent.
  PellixProtocol::RecentTransmitters<PellixProtocol::PellixTransmitter> client(PellixConstants::clientTransmitterLimit);
  std::map<std::string, std::size_t> introductions;
  std::size_t frames = 0, unnamed = 0;
  for (const auto& message : listener->messages()) {
    if (const auto* introduction = message.get_if<Message::Transmitter>()) {
      client.introduced(introduction->transmitter);
      ++introductions[introduction->transmitter.name];
    } else if (const auto* event = message.get_if<Message::Event>()) {
      const auto* sent = std::get_if<CANCore::CANFrame>(&event->event);
      if (!sent) continue;
      ++frames;
      // A frame is unnamed if it carries no identifier or if the list no longer holds that
      // identifier when the frame arrives.
      if (!sent->transmitterID || !client.heardFrom(*sent->transmitterID)) ++unnamed;
    }
  }
  EXPECT_EQ(introductions, (std::map<std::string, std::size_t>{{"rare", 2}, {"short-lived", shortLived}, {"steady", 1}}));
  // The 2 are the frames rare sent before and after the loop.
  EXPECT_EQ(frames, shortLived + steadyFrames + 2);
  EXPECT_EQ(unnamed, 0u);
}

// The client is alone on the bus and opened it with echoes on, so the one frame is its own, marked
// with its own identifier.
TEST_F(BrokerClients, ASenderSeesItsOwnFramesOnlyWhenItAsked) {
  startBroker();
  auto echoing = startedClient(vcan0, "echoing", true);
  broker->wait(broker->send(echoing, frame(0x55), {}));
  auto frames = framesOf(echoing->messages());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].transmitterID, echoing->transmitterID());
}

// Of the three injected events the unfiltered client gets all and the filtered one gets two: frame
// 0x100 and the status, which no identifier filter holds back.
TEST_F(BrokerClients, FiltersHoldBackFramesButNeverStatus) {
  startBroker();
  auto channel = openAdapter();
  auto picky = startedClient(11, "picky");
  auto everything = startedClient(11, "everything");
  broker->wait(broker->setFilters(picky, {CANCore::CANFilter::exact(0x100)}));
  channel->inject(frame(0x200));
  channel->inject(frame(0x100));
  CANCore::CANStatusEvent status;
  status.kind = CANCore::CANStatusEvent::Kind::errorCounters;
  status.rxErrors = 3;
  channel->inject(status);
  // Injected events are delivered in the background, so both clients are awaited before their
  // messages are examined.
  ASSERT_TRUE(everything->waitForCount(3));
  ASSERT_TRUE(picky->waitForCount(2));
  auto frames = framesOf(picky->messages());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, 0x100u);
  EXPECT_EQ(statusesOf(picky->messages()).size(), 1u);
  // The status event went out framed once: both got the very same bytes.
  ASSERT_FALSE(picky->framedBuffers().empty());
  ASSERT_FALSE(everything->framedBuffers().empty());
  // Compares addresses, not contents: two equal copies would fail here. The status was injected
  // last, so it is the last buffer of both clients.
  EXPECT_EQ(picky->framedBuffers().back().data(), everything->framedBuffers().back().data());
  // The first four bytes stand in front of the encoded message, so decoding begins after them.
  auto bytes = picky->framedBuffers().back();
  EXPECT_EQ(Message::decode(std::span<const std::uint8_t>(bytes.data() + 4, bytes.size() - 4)), picky->messages().back());
}

// Setting filters without a subscription is passed over in silence, unlike a send without one,
// which is answered with deviceNotFound.
TEST_F(BrokerClients, FiltersBeforeOpeningChangeNothing) {
  startBroker();
  auto client = RecordingEndpoint::make();
  broker->wait(broker->setFilters(client, {CANCore::CANFilter::exact(1)}));
  EXPECT_TRUE(client->messages().empty());
}

// On an adapter the copy to the other clients depends on the channel having accepted the frame.
TEST_F(BrokerClients, AdapterSendsGoThroughTheChannelAndCopiesToTheOthers) {
  startBroker();
  auto channel = openAdapter();
  auto a = startedClient(11, "a");
  auto b = startedClient(11, "b");
  broker->wait(broker->send(a, frame(0x42), {}));
  ASSERT_EQ(channel->sentFrames().size(), 1u);
  EXPECT_EQ(channel->sentFrames()[0].id, 0x42u);
  EXPECT_EQ(framesOf(b->messages()).size(), 1u);

  // From here the channel turns the frame away: the sender gets the channel's own error and b gets
  // no copy of a frame that was not sent.
  channel->refuseSend(CANError::transferFailed(5));
  b->clear();
  broker->wait(broker->send(a, frame(0x43), {}));
  EXPECT_EQ(firstError(a->messages()), CANError::transferFailed(5));
  EXPECT_TRUE(b->messages().empty());
}

// The completion comes from the adapter, not from a client's send, so it reaches this client
// although the client did not ask for echoes.
TEST_F(BrokerClients, TransmitCompletionsReachEveryStartedSubscriber) {
  startBroker();
  auto channel = openAdapter();
  auto sender = startedClient(11, "sender");
  auto completion = frame(0x77);
  completion.isTransmit = true;
  channel->inject(completion);
  ASSERT_TRUE(sender->waitForCount(1));
  EXPECT_TRUE(framesOf(sender->messages())[0].isTransmit);
}

// No bit rate is configured for the virtual bus, yet its row shows 500000 and active as soon as a
// client has started it.
TEST_F(BrokerClients, AVirtualBusStartsAt500kAndCountsItsFrames) {
  startBroker();
  auto a = startedClient(vcan0, "a");
  EXPECT_EQ(row("vcan0")->bitsPerSecond, 500000);
  EXPECT_TRUE(row("vcan0")->isActive());
  // Three sends with the identifiers 0x10 to 0x12, each awaited, so that the count is final when
  // the statistics are requested.
  for (int i = 0; i < 3; ++i) broker->wait(broker->send(a, frame(0x10 + i), {}));
  broker->wait(broker->requestStatistics(a));
  auto stats = a->all<Message::Statistics>();
  ASSERT_EQ(stats.size(), 1u);
  ASSERT_TRUE(stats[0].stats);
  EXPECT_EQ(stats[0].stats->txFrames, 3u);
}

// Covers two ways of having no figures: a client without a subscription, and one that opened an
// adapter nobody has started. Both still get exactly one answer, with its statistics left empty.
TEST_F(BrokerClients, StatisticsWithoutAnOpenBusAreEmpty) {
  config.autoMonitorPhysical = false;
  startBroker();
  plugIn("cnbl1400", 11);
  auto none = RecordingEndpoint::make();
  broker->wait(broker->requestStatistics(none));
  auto closed = openedClient(11);
  // Removes the BusMode answer to the open.
  closed->clear();
  broker->wait(broker->requestStatistics(closed));
  EXPECT_EQ(none->all<Message::Statistics>(), (std::vector<Message::Statistics>{{std::nullopt}}));
  EXPECT_EQ(closed->all<Message::Statistics>(), (std::vector<Message::Statistics>{{std::nullopt}}));
}

// The timing gives 80,000,000 / (10 × (1 + 13 + 2)) = 500,000 bit/s. An estimated load is worked
// out anew from its 100,000 bit/s, so the answer is 100,000 / 500,000 = 0.2 and not the 0.9 the
// channel reported.
TEST_F(BrokerClients, EstimatedLoadIsMeasuredAgainstTheProgrammedRate) {
  channels.options.bitTiming = CANCore::CANBitTiming{{80'000'000, 10, 13, 2, 1}, std::nullopt};
  CANCore::CANChannelStats stats;
  stats.busLoad = CANCore::CANBusLoad{0.9, 100000, CANCore::CANBusLoadSource::estimated};
  channels.options.statistics = stats;
  startBroker();
  openAdapter();
  auto client = openedClient(11);
  broker->wait(broker->requestStatistics(client));
  auto answer = client->all<Message::Statistics>();
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_TRUE(answer[0].stats && answer[0].stats->busLoad);
  EXPECT_DOUBLE_EQ(answer[0].stats->busLoad->fraction, 0.2);
}

// While the adapter's timing is still being read, the bus is not yet on the bus: a request then
// gets no statistics rather than a load measured against no rate.
TEST_F(BrokerClients, ABusIsShownOnTheBusOnlyOnceItsTimingIsRead) {
  channels.options.bitTiming = CANCore::CANBitTiming{{80'000'000, 10, 13, 2, 1}, std::nullopt};
  CANCore::CANChannelStats stats;
  stats.busLoad = CANCore::CANBusLoad{0.9, 100000, CANCore::CANBusLoadSource::estimated};
  channels.options.statistics = stats;
  // Set before the broker starts, so that the adapter's channel already holds its timing call when
  // the broker first makes it.
  channels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::bitTiming); };
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(channels.waitForChannels(1));
  auto channel = channels.last();
  // Makes sure the broker has reached the timing call. Without this wait the checks below could
  // run before the adapter was being opened at all and prove nothing about this stage.
  ASSERT_TRUE(channel->waitUntilHeld(Call::bitTiming));
  auto client = openedClient(11);
  broker->wait(broker->requestStatistics(client));
  auto during = client->all<Message::Statistics>();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_FALSE(during[0].stats);
  auto shown = row("cnbl1400");
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->onBus);
  EXPECT_FALSE(shown->busLoadPercent);

  // Lets the timing call return, after which the bus is shown as on the bus and the same request
  // gets its figures.
  channel->release(Call::bitTiming);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  client->clear();
  broker->wait(broker->requestStatistics(client));
  auto after = client->all<Message::Statistics>();
  ASSERT_EQ(after.size(), 1u);
  ASSERT_TRUE(after[0].stats && after[0].stats->busLoad);
  EXPECT_DOUBLE_EQ(after[0].stats->busLoad->fraction, 0.2);
  // The row holds a percentage where the statistics hold a fraction: 0.2 becomes 20.
  EXPECT_DOUBLE_EQ(row("cnbl1400")->busLoadPercent.value_or(0), 20.0);
}

// The same condition is reported twice but the hint is sent once, and a client that has opened the
// bus without starting it gets neither the hint nor the statuses.
TEST_F(BrokerClients, AHealthHintIsAnnouncedOnceToStartedSubscribers) {
  startBroker();
  auto channel = openAdapter();
  auto started = startedClient(11, "started");
  auto idle = openedClient(11, "idle");
  idle->clear();
  // Receive errors and error-passive with no valid frame: the analyser suspects the bit rate.
  CANCore::CANStatusEvent status;
  status.kind = CANCore::CANStatusEvent::Kind::errorCounters;
  status.busState = CANCore::CANBusState::passive;
  // Above 127, the count past which a CAN controller becomes error-passive, so it agrees with the
  // bus state set here.
  status.rxErrors = 130;
  channel->inject(status);
  channel->inject(status);
  // One hint and the two injected statuses.
  ASSERT_TRUE(started->waitForCount(3));
  auto statuses = statusesOf(started->messages());
  ASSERT_EQ(statuses.size(), 3u);
  // The hint comes ahead of the status that gave rise to it and carries the same shared time. It
  // has no bus state of its own.
  EXPECT_EQ(statuses[0].kind, CANCore::CANStatusEvent::Kind::housekeeping);
  EXPECT_EQ(statuses[0].notice, CANCore::CANBusHealth::message(CANCore::CANBusHealth::Hint::likelyBitrateMismatch));
  EXPECT_EQ(statuses[0].sharedTimestamp, statuses[1].sharedTimestamp);
  EXPECT_FALSE(statuses[0].busState);
  EXPECT_EQ(statuses[1], statuses[2]);
  EXPECT_TRUE(idle->messages().empty());
  auto health = row("cnbl1400")->health;
  EXPECT_EQ(health.severity, PellixProtocol::BusHealth::Severity::error);
  EXPECT_EQ(health.summary, "Nothing decodes — suspect the wrong bit rate");
}

// One sequence of bus states and whether it must be judged as repeated bus-off. The name becomes
// the last part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct BusOffCase {
  const char* name;
  std::vector<CANCore::CANBusState> states;
  bool repeated;
};

class BrokerBusOff : public BrokerClients, public ::testing::WithParamInterface<BusOffCase> {};

// What counts is entering bus-off, not each report of it. A single entry leaves the health at ok,
// while a second entry after a recovery changes the summary.
TEST_P(BrokerBusOff, RepeatedBusOffIsCountedPerEntry) {
  startBroker();
  auto channel = openAdapter();
  auto client = startedClient(11, "client");
  for (auto state : GetParam().states) {
    CANCore::CANStatusEvent status;
    status.kind = CANCore::CANStatusEvent::Kind::errorCounters;
    status.busState = state;
    status.txErrors = 255;
    channel->inject(status);
  }
  // The health is read from the row only after the statuses have been delivered, since injecting
  // them does not wait for the broker.
  ASSERT_TRUE(client->waitForCount(GetParam().states.size()));
  auto health = row("cnbl1400")->health;
  if (GetParam().repeated)
    EXPECT_EQ(health.summary, "Going bus-off over and over — the controller can’t stay on the bus");
  else
    EXPECT_EQ(health, PellixProtocol::BusHealth::ok());
}

// once has one entry into bus-off; staysOff has two reports but still one entry, as the state does
// not change between them; offAgain goes off, active and off, which makes two entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerBusOff,
    ::testing::Values(BusOffCase{"once", {CANCore::CANBusState::busOff}, false},
                      BusOffCase{"staysOff", {CANCore::CANBusState::busOff, CANCore::CANBusState::busOff}, false},
                      BusOffCase{"offAgain",
                                 {CANCore::CANBusState::busOff, CANCore::CANBusState::active, CANCore::CANBusState::busOff},
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// The client has opened the bus but not started it, and still gets the notice, unlike the health
// hint. The notice is a housekeeping status without a bus state.
TEST_F(BrokerClients, TheOverrunNoticeNamesTheBus) {
  startBroker();
  auto client = openedClient(vcan0);
  client->clear();
  broker->wait(broker->reportTransmitOverrun(client));
  auto statuses = statusesOf(client->messages());
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].kind, CANCore::CANStatusEvent::Kind::housekeeping);
  EXPECT_EQ(*statuses[0].notice,
            "vcan0 can’t transmit as fast as frames are being offered to it. Sending is now being held back to the speed "
            "of the bus — drop your own stale frames rather than waiting, or they will go out late.");
  EXPECT_FALSE(statuses[0].busState);
}

TEST_F(BrokerClients, ASecondOpenReplacesTheFirstSubscriptionEverywhere) {
  // Without automatic monitoring the adapter stays on the bus only as long as a started client
  // needs it, which is what makes the move to vcan0 visible.
  config.autoMonitorPhysical = false;
  startBroker();
  plugIn("cnbl1400", 11);
  auto client = openedClient(11);
  broker->wait(broker->start(client));
  ASSERT_TRUE(isOnBus("cnbl1400"));
  broker->wait(broker->openChannel(vcan0, client, false));
  // The adapter lost its only started client and closes; the client is listed once, on vcan0.
  ASSERT_TRUE(eventually([&] { return !isOnBus("cnbl1400"); }));
  EXPECT_EQ(row("cnbl1400")->subscriberCount, 0);
  EXPECT_EQ(row("vcan0")->subscriberCount, 1);
  auto channel = channels.last();
  channel->inject(frame(1));  // the closed adapter's events reach nobody
  // The start on the adapter does not carry over to the new subscription: the client has to start
  // again, and this start counts for vcan0.
  broker->wait(broker->start(client));
  EXPECT_EQ(row("vcan0")->startedCount, 1);
}

// Leaves in two steps. Closing the subscription takes the adapter off the bus and the client off
// its row; the end of the connection also ends its watching of devices.
TEST_F(BrokerClients, ClosingAndLeavingForgetTheClient) {
  config.autoMonitorPhysical = false;
  startBroker();
  plugIn("cnbl1400", 11);
  auto client = openedClient(11);
  broker->wait(broker->watchDevices(client));
  broker->wait(broker->start(client));
  broker->wait(broker->closeSubscription(client));
  EXPECT_FALSE(isOnBus("cnbl1400"));
  EXPECT_EQ(row("cnbl1400")->subscriberCount, 0);
  broker->wait(broker->connectionClosed(client));
  // Clears what the client received while connected, so that news of the added bus would be the
  // only message left to find.
  client->clear();
  broker->wait(broker->addVirtualBus("vcan9"));
  EXPECT_TRUE(client->messages().empty());  // no longer a watcher
}

TEST_F(BrokerClients, WatchersSeeEveryBusInNameOrderThenArrivals) {
  // Configured out of name order, so a list in the order of configuration would fail the check
  // below.
  config.virtualBuses = {"vcan0", "a-bus"};
  // The remote bus's trial open does not answer until the test lets it.
  trialChannels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::start); };
  startBroker();
  plugIn("cnbl1400", 11);
  broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", {"h", 1, PellixCannelloni::CannelloniTransport::tcp, 0})));
  // Starts watching after the buses exist, so the first events describe what is already there and
  // not arrivals.
  auto watcher = RecordingEndpoint::make();
  broker->wait(broker->watchDevices(watcher));
  std::vector<std::string> names;
  for (const auto& event : watcher->all<Message::DeviceEvent>()) names.push_back(event.event.device.name);
  // A remote bus is shown only once its reachability has been answered.
  EXPECT_EQ(names, (std::vector<std::string>{"a-bus", "cnbl1400", "vcan0"}));
  ASSERT_TRUE(trialChannels.waitForChannels(1));
  // Lets the trial open finish, which answers whether the bus can be reached and brings the
  // watcher its fourth event.
  trialChannels.last()->release(Call::start);
  ASSERT_TRUE(watcher->waitFor([](const auto& messages) { return messages.size() >= 4; }));
  const auto arrival = watcher->all<Message::DeviceEvent>().back().event;
  EXPECT_EQ(arrival.kind, CANCore::CANDeviceEvent::Kind::connected);
  EXPECT_EQ(arrival.device.name, "lab");
}

}  // namespace
}  // namespace PellixBroker::testing
