// Operations on one bus that overlap while a channel call is held: the broker must serialise
// them, never answer ok for a bus that is closing, and close every channel it no longer owns.

#include <atomic>
#include <future>
#include <set>

#include "BrokerFixture.h"

namespace PellixBroker::testing {
namespace {

using CANCore::CANError;

class BrokerInterleaving : public BrokerFixture {
 protected:
  /// Starts a broker operation without waiting for it.
  std::future<void> inBackground(asio::awaitable<void> operation) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    broker->then(std::move(operation), [promise](std::exception_ptr failure) {
      if (failure)
        promise->set_exception(failure);
      else
        promise->set_value();
    });
    return future;
  }

  /// Starts a setting change without waiting for it; its answer comes through the future.
  std::future<std::optional<CANError>> answerOf(asio::awaitable<std::optional<CANError>> operation) {
    auto promise = std::make_shared<std::promise<std::optional<CANError>>>();
    auto future = promise->get_future();
    broker->then<std::optional<CANError>>(std::move(operation), [promise](std::exception_ptr, std::optional<CANError> error) {
      promise->set_value(error);
    });
    return future;
  }

  /// A round trip through the broker's strand: everything queued before it has run as far as
  /// it can without waiting.
  void settle() { broker->wait(broker->virtualBusNames()); }

  static bool finished(const std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }
};

TEST_F(BrokerInterleaving, AStartWaitsForAStopOfTheSameBusToFinish) {
  config.autoMonitorPhysical = false;
  startBroker();
  plugIn("cnbl1400", 11);
  auto a = openedClient(11, "a");
  auto b = openedClient(11, "b");
  broker->wait(broker->start(a));
  ASSERT_TRUE(isOnBus("cnbl1400"));
  auto first = channels.last();
  first->hold(Call::close);

  auto stopping = inBackground(broker->stop(a));
  ASSERT_TRUE(first->waitUntilHeld(Call::close));
  b->clear();
  auto starting = inBackground(broker->start(b));
  settle();
  // The bus is half closed: b must not be told it is running on it.
  EXPECT_FALSE(hasOk(b->messages()));
  EXPECT_FALSE(finished(starting));
  EXPECT_EQ(channels.madeCount(), 1u);

  first->release(Call::close);
  stopping.get();
  starting.get();
  EXPECT_TRUE(first->isClosed());
  ASSERT_EQ(channels.madeCount(), 2u);
  EXPECT_FALSE(channels.last()->isClosed());
  EXPECT_TRUE(hasOk(b->messages()));
  EXPECT_TRUE(isOnBus("cnbl1400"));
}

TEST_F(BrokerInterleaving, TwoClientsStartingAtOnceOpenOneChannel) {
  config.autoMonitorPhysical = false;
  channels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::start); };
  startBroker();
  plugIn("cnbl1400", 11);
  auto a = openedClient(11, "a");
  auto b = openedClient(11, "b");
  auto startA = inBackground(broker->start(a));
  auto startB = inBackground(broker->start(b));
  ASSERT_TRUE(channels.waitForChannels(1));
  ASSERT_TRUE(channels.last()->waitUntilHeld(Call::start));
  settle();
  EXPECT_EQ(channels.madeCount(), 1u);
  channels.last()->release(Call::start);
  startA.get();
  startB.get();
  EXPECT_EQ(channels.madeCount(), 1u);
  EXPECT_TRUE(hasOk(a->messages()));
  EXPECT_TRUE(hasOk(b->messages()));
}

TEST_F(BrokerInterleaving, AStreamEndDuringAReopenLeavesTheNewChannelAlone) {
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  auto client = openedClient(11);
  broker->wait(broker->start(client));
  client->clear();
  auto first = channels.last();
  first->hold(Call::close);

  // The link drops; while its channel is being closed, the user picks a new rate.
  first->endStream();
  ASSERT_TRUE(first->waitUntilHeld(Call::close));
  auto changed = answerOf(broker->setDeviceBitrate("cnbl1400", 250000));
  settle();
  EXPECT_EQ(channels.madeCount(), 1u);
  first->release(Call::close);
  EXPECT_EQ(changed.get(), std::nullopt);
  ASSERT_EQ(channels.madeCount(), 2u);
  auto second = channels.last();
  EXPECT_EQ(second->lastStart()->first, CANCore::CANBitrate{250000});

  // The reconnect started by the loss finds the bus open as configured: no third channel.
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  clock.advance(1s);
  ASSERT_TRUE(client->waitFor([](const auto& m) { return statusesOf(m).size() >= 2; }));
  auto statuses = statusesOf(client->messages());
  EXPECT_EQ(statuses[0].busState, CANCore::CANBusState::busOff);
  EXPECT_EQ(statuses[1].busState, CANCore::CANBusState::active);
  settle();
  EXPECT_EQ(channels.madeCount(), 2u);
  EXPECT_FALSE(second->isClosed());
  EXPECT_TRUE(isOnBus("cnbl1400"));
  EXPECT_EQ(first->count(Call::close), 1);
}

TEST_F(BrokerInterleaving, AClientStartingABusThatIsBeingRemovedNeverGetsOk) {
  config.autoMonitorPhysical = false;
  channels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::start); };
  startBroker();
  auto info = plugIn("cnbl1400", 11);
  auto client = openedClient(11);
  client->clear();
  auto starting = inBackground(broker->start(client));
  ASSERT_TRUE(channels.waitForChannels(1));
  auto channel = channels.last();
  ASSERT_TRUE(channel->waitUntilHeld(Call::start));

  monitor->leave(info);
  ASSERT_TRUE(eventually([&] { return client->closeAfterFlushCount() == 1; }));
  EXPECT_FALSE(hasBus("cnbl1400"));
  channel->release(Call::start);
  starting.get();

  EXPECT_FALSE(hasOk(client->messages()));
  EXPECT_EQ(firstError(client->messages()), CANError::disconnected());
  EXPECT_TRUE(eventually([&] { return channel->isClosed(); }));
  settle();
  EXPECT_EQ(channel->count(Call::close), 1);
  EXPECT_EQ(channels.madeCount(), 1u);
}

TEST_F(BrokerInterleaving, ARemovalWaitsForAnOpenInFlightAndClosesWhatItOpened) {
  channels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::bitTiming); };
  startBroker();
  auto info = plugIn("cnbl1400", 11);
  ASSERT_TRUE(channels.waitForChannels(1));
  auto channel = channels.last();
  // The channel has started and belongs to the bus record; its timing is still being read.
  ASSERT_TRUE(channel->waitUntilHeld(Call::bitTiming));
  monitor->leave(info);
  ASSERT_TRUE(eventually([&] { return !hasBus("cnbl1400"); }));
  EXPECT_FALSE(channel->isClosed());
  channel->release(Call::bitTiming);
  ASSERT_TRUE(eventually([&] { return channel->isClosed(); }));
  settle();
  EXPECT_EQ(channel->count(Call::close), 1);
}

// A setting whose reopen is cut short by the adapter leaving or the broker stopping was refused by
// nothing: it stays stored (the host is not told to put the old value back).
class BrokerSettingCutShort : public BrokerInterleaving, public ::testing::WithParamInterface<bool> {};

TEST_P(BrokerSettingCutShort, IsKept) {
  const bool stop = GetParam();
  startBroker();
  auto info = plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  channels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::start); };

  auto modeChange = answerOf(broker->setDeviceMode("cnbl1400", CANCore::CANMode::listenOnly));
  ASSERT_TRUE(channels.waitForChannels(2));
  auto reopened = channels.last();
  ASSERT_TRUE(reopened->waitUntilHeld(Call::start));
  std::future<void> stopping;
  if (stop) {
    stopping = inBackground(broker->stop());
    ASSERT_TRUE(eventually([&] { return broker->wait(broker->snapshot()).empty(); }));
  } else {
    monitor->leave(info);
    ASSERT_TRUE(eventually([&] { return !hasBus("cnbl1400"); }));
  }
  reopened->release(Call::start);
  EXPECT_EQ(modeChange.get(), std::nullopt);
  if (stop) stopping.get();
  EXPECT_EQ(recordedModes(),
            (std::vector<std::pair<std::string, CANCore::CANMode>>{{"cnbl1400", CANCore::CANMode::listenOnly}}));
  EXPECT_TRUE(eventually([&] { return reopened->isClosed(); }));
  if (stop) return;

  // The adapter comes back in the mode that was chosen.
  channels.configure = nullptr;
  plugIn("cnbl1400", 12);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  EXPECT_EQ(channels.last()->lastStart()->second, CANCore::CANMode::listenOnly);
}

INSTANTIATE_TEST_SUITE_P(WhenTheAdapterLeavesOrTheBrokerStops, BrokerSettingCutShort, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("BrokerStops") : std::string("AdapterLeaves"); });

TEST_F(BrokerInterleaving, RemovingAVirtualBusWhileClientsUseIt) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  auto client = openedClient(0xF000000000000000ULL);
  broker->wait(broker->start(client));
  client->clear();
  EXPECT_TRUE(broker->wait(broker->removeVirtualBus("vcan0")));
  ASSERT_TRUE(eventually([&] { return client->closeAfterFlushCount() == 1; }));
  EXPECT_EQ(client->messages(), (std::vector<Message>{Message::Error{CANError::disconnected()}}));
  broker->wait(broker->send(client, frame(1), {}));
  EXPECT_EQ(client->messages().back(), Message{Message::Error{CANError::deviceNotFound()}});
}


// --- Settings and client starts that overlap on one bus ---------------------------------------------

// Operations queued on one bus while an open holds it (the adapter's first open, or the first
// operation's own reopen): each is answered for what it asked, a refusal undoes only its own
// value, and the adapter ends where the last accepted choice put it.
struct QueuedStep {
  enum class Kind { bitrate, mode, clientStart };
  Kind kind;
  std::int64_t bitsPerSecond = 0;
  CANCore::CANMode mode = CANCore::CANMode::normal;
};

QueuedStep rateStep(std::int64_t bitsPerSecond) { return {QueuedStep::Kind::bitrate, bitsPerSecond}; }
QueuedStep modeStep(CANCore::CANMode mode) { return {QueuedStep::Kind::mode, 0, mode}; }
QueuedStep clientStartStep() { return {QueuedStep::Kind::clientStart}; }

struct QueuedCase {
  std::string name;
  /// The channel (1 = the adapter's first) whose start holds the bus while the steps queue up.
  std::size_t heldChannel;
  std::set<std::int64_t> refusedRates;
  std::set<CANCore::CANMode> refusedModes;
  std::vector<QueuedStep> steps;
  /// Each step's answer: no error, or the kind of the error.
  std::vector<std::optional<CANError::Kind>> answers;
  std::vector<std::int64_t> handedRates;
  std::vector<CANCore::CANMode> handedModes;
  std::set<std::int64_t> learntUnsupported;
  std::pair<std::int64_t, CANCore::CANMode> endsAt;
};

void PrintTo(const QueuedCase& c, std::ostream* os) { *os << c.name; }

class BrokerQueuedOnOneBus : public BrokerInterleaving, public ::testing::WithParamInterface<QueuedCase> {};

TEST_P(BrokerQueuedOnOneBus, EachIsAnsweredForWhatItAsked) {
  const QueuedCase& c = GetParam();
  channels.options.refusedBitsPerSecond = c.refusedRates;
  channels.options.refusedModes = c.refusedModes;
  auto made = std::make_shared<std::atomic<std::size_t>>(0);
  channels.configure = [made, held = c.heldChannel](FakeChannel& channel, const CANCore::CANDeviceInfo&) {
    if (++*made == held) channel.hold(Call::start);
  };
  startBroker();
  plugIn("cnbl1400", 11);
  auto client = openedClient(11);
  auto heldOpen = [&] {
    return channels.waitForChannels(c.heldChannel) && channels.channels()[c.heldChannel - 1]->waitUntilHeld(Call::start);
  };
  if (c.heldChannel == 1) {
    ASSERT_TRUE(heldOpen());
  }

  std::vector<std::future<std::optional<CANError>>> settings;
  std::future<void> started;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const QueuedStep& step = c.steps[i];
    if (step.kind == QueuedStep::Kind::bitrate)
      settings.push_back(answerOf(broker->setDeviceBitrate("cnbl1400", step.bitsPerSecond)));
    else if (step.kind == QueuedStep::Kind::mode)
      settings.push_back(answerOf(broker->setDeviceMode("cnbl1400", step.mode)));
    else
      started = inBackground(broker->start(client));
    if (i == 0 && c.heldChannel != 1) {
      ASSERT_TRUE(heldOpen());
    }
    settle();
  }
  channels.channels()[c.heldChannel - 1]->release(Call::start);

  std::vector<std::optional<CANError::Kind>> answers;
  std::size_t next = 0;
  for (const QueuedStep& step : c.steps) {
    if (step.kind == QueuedStep::Kind::clientStart) {
      started.get();
      auto error = firstError(client->messages());
      EXPECT_EQ(hasOk(client->messages()), !error);
      answers.push_back(error ? std::optional(error->kind) : std::nullopt);
    } else {
      auto error = settings[next++].get();
      answers.push_back(error ? std::optional(error->kind) : std::nullopt);
    }
  }
  EXPECT_EQ(answers, c.answers);
  std::vector<std::int64_t> rates;
  for (const auto& [name, bitsPerSecond] : recordedBitrates()) rates.push_back(bitsPerSecond);
  EXPECT_EQ(rates, c.handedRates);
  std::vector<CANCore::CANMode> modes;
  for (const auto& [name, m] : recordedModes()) modes.push_back(m);
  EXPECT_EQ(modes, c.handedModes);
  auto bus = row("cnbl1400");
  ASSERT_TRUE(bus);
  EXPECT_TRUE(bus->onBus);
  EXPECT_EQ(bus->unsupportedBitsPerSecond, c.learntUnsupported);
  auto last = channels.last();
  EXPECT_FALSE(last->isClosed());
  ASSERT_TRUE(last->lastStart());
  EXPECT_EQ(last->lastStart()->first.bitsPerSecond, c.endsAt.first);
  EXPECT_EQ(last->lastStart()->second, c.endsAt.second);
}

using Kind = CANError::Kind;
constexpr auto listenOnly = CANCore::CANMode::listenOnly;
constexpr auto normal = CANCore::CANMode::normal;

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerQueuedOnOneBus,
    ::testing::Values(
        // The first rate is refused while its reopen runs; the second, chosen meanwhile, stands.
        QueuedCase{"ALaterRateOutlivesTheRefusalOfAnEarlierOne", 2, {250000}, {}, {rateStep(250000), rateStep(125000)},
                   {Kind::bitrateNotSupported, std::nullopt}, {250000, 500000, 125000}, {}, {250000}, {125000, normal}},
        // Each reopen runs at the rate its own change asked for, and only the refused one is learnt.
        QueuedCase{"ARefusalIsLearntForTheRateThatWasTried", 1, {125000}, {}, {rateStep(250000), rateStep(125000)},
                   {std::nullopt, Kind::bitrateNotSupported}, {250000, 125000, 250000}, {}, {125000}, {250000, normal}},
        QueuedCase{"AModeChangeStandsBesideARefusedRate", 1, {125000}, {}, {modeStep(listenOnly), rateStep(125000)},
                   {std::nullopt, Kind::bitrateNotSupported}, {125000, 500000}, {listenOnly}, {125000}, {500000, listenOnly}},
        // The client runs on the settings that stand when it starts, not on a mode refused later.
        QueuedCase{"AClientStartIsJudgedByTheSettingsThatStand", 1, {}, {listenOnly}, {clientStartStep(), modeStep(listenOnly)},
                   {std::nullopt, Kind::modeNotSupported}, {}, {listenOnly, normal}, {}, {500000, normal}}),
    [](const auto& info) { return info.param.name; });

// A refusal is still a refusal when the adapter leaves while the broker notes what it supports:
// it is reported and undone, so the adapter comes back at the rate that stood before.
TEST_F(BrokerInterleaving, ARateRefusedAsTheAdapterLeavesIsReportedAndUndone) {
  startBroker();
  auto info = plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  channels.options.refusedBitsPerSecond = {250000};
  channels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::supportedRates); };
  auto changed = answerOf(broker->setDeviceBitrate("cnbl1400", 250000));
  ASSERT_TRUE(channels.waitForChannels(2));
  auto refused = channels.last();
  ASSERT_TRUE(refused->waitUntilHeld(Call::supportedRates));

  monitor->leave(info);
  ASSERT_TRUE(eventually([&] { return !hasBus("cnbl1400"); }));
  channels.configure = nullptr;
  refused->release(Call::supportedRates);
  auto error = changed.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Kind::bitrateNotSupported);
  EXPECT_EQ(recordedBitrates(), (std::vector<std::pair<std::string, std::int64_t>>{{"cnbl1400", 250000}, {"cnbl1400", 500000}}));

  plugIn("cnbl1400", 12);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  EXPECT_EQ(channels.last()->lastStart()->first.bitsPerSecond, 500000);
}


// --- A bus's turn: what an operation finds once its turn comes -----------------------------------

std::future<bool> boolAnswerOf(Broker& broker, asio::awaitable<bool> operation) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  broker.then<bool>(std::move(operation), [promise](std::exception_ptr failure, bool answer) {
    if (failure)
      promise->set_exception(failure);
    else
      promise->set_value(answer);
  });
  return future;
}

// A rate the adapter refuses, chosen while its reopen is held; the adapter leaves, and meanwhile
// it comes back (its new record opens at the stored rate and is refused), or it comes back with
// that open still under way when the refusal is undone, or another rate is chosen while it is
// away. The held reopen is then refused: the refusal is reported, and the adapter of that name
// runs at the rate that stands, having learnt only what it refused itself.
struct AcrossAReplugCase {
  enum class Meanwhile { comesBack, comesBackStillOpening, anotherRateIsChosen };
  std::string name;
  Meanwhile meanwhile;
  std::vector<std::int64_t> handedRates;
  std::int64_t endsAt;
  std::set<std::int64_t> learnt;
};

void PrintTo(const AcrossAReplugCase& c, std::ostream* os) { *os << c.name; }

class BrokerRefusalAcrossAReplug : public BrokerInterleaving, public ::testing::WithParamInterface<AcrossAReplugCase> {};

TEST_P(BrokerRefusalAcrossAReplug, TheAdapterOfThatNameRunsAtTheRateThatStands) {
  using Meanwhile = AcrossAReplugCase::Meanwhile;
  const AcrossAReplugCase& c = GetParam();
  startBroker();
  auto info = plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  channels.options.refusedBitsPerSecond = {250000};
  channels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::start); };
  auto changed = answerOf(broker->setDeviceBitrate("cnbl1400", 250000));
  ASSERT_TRUE(channels.waitForChannels(2));
  auto reopen = channels.last();
  ASSERT_TRUE(reopen->waitUntilHeld(Call::start));
  monitor->leave(info);
  ASSERT_TRUE(eventually([&] { return !hasBus("cnbl1400"); }));

  std::shared_ptr<FakeChannel> returning;
  if (c.meanwhile == Meanwhile::comesBack) {
    channels.configure = nullptr;
    plugIn("cnbl1400", 12);
    // The new record opened at the stored 250000, was refused, and learnt it.
    ASSERT_TRUE(eventually([&] {
      auto r = row("cnbl1400");
      return r && r->unsupportedBitsPerSecond.contains(250000);
    }));
  } else if (c.meanwhile == Meanwhile::comesBackStillOpening) {
    plugIn("cnbl1400", 12);
    ASSERT_TRUE(channels.waitForChannels(3));
    returning = channels.last();
    ASSERT_TRUE(returning->waitUntilHeld(Call::start));
    channels.configure = nullptr;
  } else {
    EXPECT_EQ(broker->wait(broker->setDeviceBitrate("cnbl1400", 125000)), std::nullopt);
    channels.configure = nullptr;
  }

  reopen->release(Call::start);
  if (returning) {
    // The refusal is undone while the new record's open at 250000 is still under way.
    ASSERT_TRUE(eventually([&] { return recordedBitrates().size() == 2; }));
    returning->release(Call::start);
  }
  auto error = changed.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Kind::bitrateNotSupported);
  if (c.meanwhile == Meanwhile::anotherRateIsChosen) plugIn("cnbl1400", 12);

  std::vector<std::int64_t> rates;
  for (const auto& [name, bitsPerSecond] : recordedBitrates()) rates.push_back(bitsPerSecond);
  EXPECT_EQ(rates, c.handedRates);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  EXPECT_EQ(channels.last()->lastStart()->first.bitsPerSecond, c.endsAt);
  EXPECT_EQ(row("cnbl1400")->unsupportedBitsPerSecond, c.learnt);
  // The rate that stands can be chosen again.
  EXPECT_EQ(broker->wait(broker->setDeviceBitrate("cnbl1400", c.endsAt)), std::nullopt);
  EXPECT_TRUE(isOnBus("cnbl1400"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerRefusalAcrossAReplug,
    ::testing::Values(
        AcrossAReplugCase{"TheReturnedAdapterIsReopenedAtTheRatePutBack", AcrossAReplugCase::Meanwhile::comesBack,
                          {250000, 500000}, 500000, {250000}},
        // Its record learns the rate its open tried, not the one stored by the time it was refused.
        AcrossAReplugCase{"AnOpenUnderWayLearnsTheRateItTried", AcrossAReplugCase::Meanwhile::comesBackStillOpening,
                          {250000, 500000}, 500000, {250000}},
        // The undo puts nothing back over a rate chosen since.
        AcrossAReplugCase{"ARateChosenWhileTheAdapterWasAwayStands", AcrossAReplugCase::Meanwhile::anotherRateIsChosen,
                          {250000, 125000}, 125000, {}}),
    [](const auto& info) { return info.param.name; });

// A remote bus is renamed while a client's start holds it, and an operation for the old name
// queues behind the rename: once its turn comes no bus has that name, and it answers as for no
// such bus, changing nothing.
struct BehindARenameCase {
  enum class Queued { modeChange, update };
  std::string name;
  Queued queued;
};

void PrintTo(const BehindARenameCase& c, std::ostream* os) { *os << c.name; }

// A remote bus "lab" whose turn a client's start holds, in its first open.
class BrokerRemoteTurnHeld : public BrokerInterleaving {
 protected:
  void holdTheTurn() {
    startBroker();
    auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", connection)));
    ASSERT_TRUE(info);
    auto made = std::make_shared<std::atomic<int>>(0);
    remoteChannels.configure = [made](FakeChannel& channel, const CANCore::CANDeviceInfo&) {
      if (++*made == 1) channel.hold(Call::start);
    };
    auto client = openedClient(info->handle);
    starting = inBackground(broker->start(client));
    ASSERT_TRUE(remoteChannels.waitForChannels(1));
    first = remoteChannels.last();
    ASSERT_TRUE(first->waitUntilHeld(Call::start));
  }

  const PellixCannelloni::CannelloniConfig connection{"10.0.0.9", 20000, PellixCannelloni::CannelloniTransport::tcp, 0};
  std::future<void> starting;
  std::shared_ptr<FakeChannel> first;  ///< the channel whose start is held
};

class BrokerBehindARename : public BrokerRemoteTurnHeld, public ::testing::WithParamInterface<BehindARenameCase> {};

TEST_P(BrokerBehindARename, AnOperationForTheOldNameFindsNoSuchBus) {
  const BehindARenameCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(holdTheTurn());

  auto renamed = boolAnswerOf(*broker, broker->updateRemoteBus("lab", RemoteBusConfig("bench", connection)));
  settle();
  std::future<std::optional<CANError>> modeAnswer;
  std::future<bool> updateAnswer;
  if (c.queued == BehindARenameCase::Queued::modeChange)
    modeAnswer = answerOf(broker->setDeviceMode("lab", CANCore::CANMode::listenOnly));
  else
    updateAnswer = boolAnswerOf(*broker, broker->updateRemoteBus("lab", RemoteBusConfig("desk", connection)));
  settle();
  first->release(Call::start);
  starting.get();
  EXPECT_TRUE(renamed.get());
  if (c.queued == BehindARenameCase::Queued::modeChange)
    EXPECT_EQ(modeAnswer.get(), std::nullopt);
  else
    EXPECT_FALSE(updateAnswer.get());

  EXPECT_EQ(broker->wait(broker->remoteBusNames()), std::vector<std::string>{"bench"});
  EXPECT_TRUE(recordedModes().empty());
  auto bench = row("bench");
  ASSERT_TRUE(bench);
  EXPECT_EQ(bench->mode, CANCore::CANMode::normal);
  EXPECT_TRUE(bench->onBus);
  ASSERT_TRUE(remoteChannels.last()->lastStart());
  EXPECT_EQ(remoteChannels.last()->lastStart()->second, CANCore::CANMode::normal);
  EXPECT_FALSE(remoteChannels.last()->isClosed());
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokerBehindARename,
                         ::testing::Values(BehindARenameCase{"AModeChange", BehindARenameCase::Queued::modeChange},
                                           BehindARenameCase{"AnUpdate", BehindARenameCase::Queued::update}),
                         [](const auto& info) { return info.param.name; });

// A rename that needs more room than is left is refused; one that waited for its turn while the
// room was taken is looked at again once its turn comes, and refused then.
TEST_F(BrokerRemoteTurnHeld, ARenameThatWaitedWhileOthersTookTheRoomIsRefusedOnceItsTurnComes) {
  ASSERT_NO_FATAL_FAILURE(holdTheTurn());

  // The longest name fits now, so the rename queues for its turn.
  const std::string longest(0xFFFF, 'n');
  auto renamed = boolAnswerOf(*broker, broker->updateRemoteBus("lab", RemoteBusConfig(longest, connection)));
  settle();
  // Meanwhile buses half as long take the room, up to what is left for less than the rename.
  int added = 0;
  for (; added < 1000; ++added) {
    try {
      broker->wait(broker->addVirtualBus(std::string(0x8000, 'v') + std::to_string(added)));
    } catch (const CANCore::CANException&) {
      break;
    }
  }
  ASSERT_LT(added, 1000) << "never refused";
  first->release(Call::start);
  starting.get();
  try {
    const bool answer = renamed.get();
    ADD_FAILURE() << "the rename was not refused once its turn came (answered " << answer << ")";
  } catch (const CANCore::CANException& e) {
    EXPECT_NE(e.error().description().find("too long to send to a client"), std::string::npos) << e.error().description();
  }
  // (Names this long are compared, not printed.)
  EXPECT_TRUE(broker->wait(broker->remoteBusNames()) == std::vector<std::string>{"lab"}) << "the bus was renamed";
  EXPECT_TRUE(isOnBus("lab"));
}

}  // namespace
}  // namespace PellixBroker::testing
