// The diagnostics record as the broker assembles it from a bus, its channel's statistics and its
// settings: a table of adapter conditions driven through a fake channel, and remote, virtual and
// unknown buses.

// g++ 12 reports a mismatched new/delete for Asio's coroutine frames at some optimisation levels
// (a known false positive of its coroutine lowering; see PellixBroker/BrokerInternal.h).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "BrokerFixture.h"
#include "PellixBroker/BusDiagnostics.h"

namespace PellixBroker::testing {
namespace {

using CANCore::CANBusState;
using CANCore::CANStatusEvent;
using ErrorKind = CANStatusEvent::ErrorKind;
using Topic = BusDiagnostics::Check::Topic;
using State = BusDiagnostics::Check::State;

// Shared by the parameterised table and the plain tests below. A test sets up `config` and the
// fake channel options, starts the broker, plugs in or adds a bus, then reads the finished record
// back by name. Channel events are handled on the broker's own runtime, while time moves only when
// a test advances the manual clock. Tests therefore wait for an event to show up in a record
// before they move the clock, or the elapsed times they expect would not come out.
class BrokerDiagnosticsBase : public BrokerFixture {
 public:
  // Public because the table's `act` lambdas are not members and could not otherwise reach the
  // fixture's protected clock.
  Concurrency::ManualClock& manualClock() { return clock; }
  // Blocks the test thread until the broker has assembled the record; empty when no bus has that
  // name.
  std::optional<BusDiagnostics> diagnose(const std::string& name) { return broker->wait(broker->diagnostics(name)); }

  /// Polls until the named check reads as expected (events reach the broker asynchronously).
  bool checkBecomes(const std::string& name, Topic topic, State state, const std::string& detail) {
    // Each poll asks for a fresh record, and a missing record counts as "not yet". The detail is
    // compared as a whole, so texts such as "last 0.0s ago" can match only because the manual
    // clock stands still while polling.
    return eventually([&] {
      auto d = diagnose(name);
      if (!d) return false;
      auto check = d->check(topic);
      return check.state == state && check.detail == detail;
    });
  }

  // Builds an error event. With `state` empty it reports an error without saying anything about
  // the bus state, as the acknowledgement case needs. Static, so that the table's lambdas can use
  // it without a fixture.
  static CANCore::CANEvent status(std::optional<CANBusState> state, std::optional<ErrorKind> error = std::nullopt) {
    CANStatusEvent event(CANStatusEvent::Kind::error, state);
    event.errorKind = error;
    return CANCore::CANEvent{event};
  }
};

// One row of the table: how to prepare the channel, what to do once it is open, and the check
// expected afterwards. Either function may be null, and that step is then skipped.
struct AdapterCase {
  std::string name;
  /// Shapes the channels the adapter opens with.
  std::function<void(FakeChannel::Options&)> channel;
  /// Acts on the open channel.
  std::function<void(BrokerDiagnosticsBase&, FakeChannel&)> act;
  Topic topic;
  State state;
  std::string detail;
  // Compared in every case: `nullopt` requires that the record has no verdict, even where the
  // check itself is a warning or a fault.
  std::optional<std::string> verdict;
};

// Lets GoogleTest print a case by its name in failure messages instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const AdapterCase& c) { return out << c.name; }

// Starts from an active controller with both error counters at zero, so a case spells out only
// what differs from a healthy channel.
CANCore::CANChannelStats stats(std::function<void(CANCore::CANChannelStats&)> change) {
  CANCore::CANChannelStats s;
  s.busState = CANBusState::active;
  s.rxErrors = 0;
  s.txErrors = 0;
  change(s);
  return s;
}

class BrokerDiagnosticsTable : public BrokerDiagnosticsBase, public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(BrokerDiagnosticsTable, AnAdapterCondition) {
  const auto& c = GetParam();
  // Has to come before the adapter is plugged in, because the broker opens the channel by itself
  // after the arrival.
  if (c.channel) c.channel(channels.options);
  startBroker();
  plugIn("cnbl1400", 11);
  // `plugIn` returns once the broker lists the adapter, which can be before its channel is open;
  // `channels.last()` below needs the open one.
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  if (c.act) c.act(*this, *channels.last());
  EXPECT_TRUE(checkBecomes("cnbl1400", c.topic, c.state, c.detail)) << diagnose("cnbl1400")->check(c.topic).detail;
  auto d = diagnose("cnbl1400");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->verdict(), c.verdict);
  EXPECT_EQ(d->kind, BusDiagnostics::Kind::adapter);
  // The configured rate, not the one the controller runs: it stays 500000 for the cases whose
  // timing works out at 496.894k or 250k.
  EXPECT_EQ(d->bitsPerSecond, 500000);
  EXPECT_EQ(d->activeMode, CANCore::CANMode::normal);
  EXPECT_TRUE(d->firstSeen);
}

// Timings work out as clock / (prescaler × (1 + segment 1 + segment 2)). In the first case 80 MHz
// / (10 × 16) is 500k, sampled after 14 of 16 quanta, or 87.5%. In the second, 80 MHz / (23 × 7)
// is about 496.894k, which no longer matches the setting.
const AdapterCase adapterCases[] = {
    {"TimingOk", [](auto& o) { o.bitTiming = CANCore::CANBitTiming{{80'000'000, 10, 13, 2, 1}}; }, nullptr, Topic::timing,
     State::ok, "500k, sample point 87.5%", std::nullopt},
    {"TimingMismatched", [](auto& o) { o.bitTiming = CANCore::CANBitTiming{{80'000'000, 23, 5, 1, 1}}; }, nullptr,
     Topic::timing, State::warning, "Set to 500k, but the controller is running 496.894k", std::nullopt},
    {"AcknowledgementFault", nullptr,
     [](auto&, FakeChannel& channel) {
       channel.inject(BrokerDiagnosticsBase::status(std::nullopt, ErrorKind::acknowledgement));
       channel.inject(BrokerDiagnosticsBase::status(std::nullopt, ErrorKind::acknowledgement));
     },
     Topic::acknowledgement, State::fault,
     "The controller reports 2 acknowledgement errors — nothing on this bus is answering what it sends",
     "Nothing is acknowledging what Pellix sends"},
    {"BusOffJustNow", nullptr,
     [](auto&, FakeChannel& channel) {
       // Two complete trips, each ending in `active`: the fault has to come from the count of
       // bus-offs, since the controller has recovered by the time the record is read.
       channel.inject(BrokerDiagnosticsBase::status(CANBusState::busOff));
       channel.inject(BrokerDiagnosticsBase::status(CANBusState::active));
       channel.inject(BrokerDiagnosticsBase::status(CANBusState::busOff));
       channel.inject(BrokerDiagnosticsBase::status(CANBusState::active));
     },
     Topic::history, State::fault, "Went bus-off 2 times, last 0.0s ago",
     "Going bus-off over and over — the controller can’t stay on the bus"},
    {"BusOffEarlier", nullptr,
     [](BrokerDiagnosticsBase& t, FakeChannel& channel) {
       channel.inject(BrokerDiagnosticsBase::status(CANBusState::busOff));
       channel.inject(BrokerDiagnosticsBase::status(CANBusState::active));
       // The bus-off must be counted before the clock moves. Otherwise it could be stamped with
       // the later time, and the age would not read 1m 15s.
       ASSERT_TRUE(eventually([&] { return t.diagnose("cnbl1400")->busOffsSeen == 1; }));
       t.manualClock().advance(std::chrono::seconds(75));
     },
     Topic::history, State::warning, "Went bus-off once, last 1m 15s ago", std::nullopt},
    {"ErrorPassiveNow",
     [](auto& o) { o.statistics = stats([](auto& s) { s.busState = CANBusState::passive; s.rxErrors = 130; }); }, nullptr,
     Topic::controller, State::fault, "Error-passive — the controller has backed off",
     "Error-passive — the controller has backed off"},
    {"ErrorPassiveBeforeOpening",
     [](auto& o) {
       // The inherited values equal the current ones, so the passive state predates the channel.
       // Only the detail changes for that; the state and verdict match the previous case.
       o.statistics = stats([](auto& s) {
         s.busState = CANBusState::passive;
         s.rxErrors = 130;
         s.inherited = CANCore::CANInheritedHealth{130, 0, CANBusState::passive, true};
       });
     },
     nullptr, Topic::controller, State::fault, "Error-passive — and already was when Pellix opened this channel",
     "Error-passive — the controller has backed off"},
    {"DroppedFrames", [](auto& o) { o.statistics = stats([](auto& s) { s.rxFrames = 50; s.overruns = 3; }); }, nullptr,
     Topic::dropped, State::warning, "3 receive overruns — frames were lost", "Frames dropped — the host couldn’t keep up"},
    {"HighLoadFromTheHardware",
     [](auto& o) {
       // A hardware reading is shown as the fraction it gives, 0.83 as 83%, with no bit rate
       // beside it. The estimated case below is rescaled instead.
       o.statistics = stats([](auto& s) { s.busLoad = CANCore::CANBusLoad{0.83, 0, CANCore::CANBusLoadSource::hardware}; });
     },
     nullptr, Topic::load, State::warning, "83%", "Bus load high (83%)"},
    {"EstimatedLoadAgainstTheRunningRate",
     [](auto& o) {
       // 210 kbit/s on the wire is 42 % of the configured 500k but 84 % of the 250k the controller runs.
       o.bitTiming = CANCore::CANBitTiming{{80'000'000, 20, 13, 2, 1}};
       o.statistics = stats([](auto& s) { s.busLoad = CANCore::CANBusLoad{0.42, 210000, CANCore::CANBusLoadSource::estimated}; });
     },
     nullptr, Topic::load, State::warning, "84%", "Bus load high (84%)"},
    {"SilenceAfterTenFrames", [](auto& o) { o.statistics = stats([](auto& s) { s.rxFrames = 10; }); },
     [](BrokerDiagnosticsBase& t, FakeChannel& channel) {
       // Ten different identifiers, so the distinct count reaches 10. The wait that follows makes
       // sure the last frame is stamped before the clock moves 5.1 s, which the detail shows as
       // 5s.
       for (std::uint32_t id = 1; id <= 10; ++id) channel.inject(CANCore::CANEvent{frame(id)});
       ASSERT_TRUE(eventually([&] { return t.diagnose("cnbl1400")->idsSeen == 10; }));
       t.manualClock().advance(std::chrono::milliseconds(5100));
     },
     Topic::nodes, State::warning, "distinct IDs: 10, but nothing for 5s", std::nullopt},
    {"ReceiveErrorsOfItsOwn", [](auto& o) { o.statistics = stats([](auto& s) { s.rxErrors = 20; }); }, nullptr,
     Topic::decoding, State::fault, "Nothing decoded, and the receive error counter is up", std::nullopt},
    {"InheritedReceiveErrors",
     [](auto& o) {
       // Of the 20 receive errors 18 were there before opening, leaving 2 of the channel's own.
       // That is not enough for the fault which the previous case gets from 20 with nothing
       // inherited.
       o.statistics = stats([](auto& s) {
         s.rxErrors = 20;
         s.inherited = CANCore::CANInheritedHealth{18, 0, CANBusState::active, true};
       });
     },
     nullptr, Topic::decoding, State::unknown, "Nothing heard yet — the bus may simply be quiet", std::nullopt},
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Conditions, BrokerDiagnosticsTable, ::testing::ValuesIn(adapterCases),
                         [](const auto& info) { return info.param.name; });

// A suite of its own for tests without a parameter, since GoogleTest requires one fixture class
// per suite.
class BrokerDiagnostics : public BrokerDiagnosticsBase {};

TEST_F(BrokerDiagnostics, AnUnknownNameHasNoRecord) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  EXPECT_FALSE(diagnose("vcan1"));
  EXPECT_FALSE(diagnose(""));
  EXPECT_TRUE(diagnose("vcan0"));
}

TEST_F(BrokerDiagnostics, TheRecordOfAnOpenAdapter) {
  channels.options.bitTiming = CANCore::CANBitTiming{{80'000'000, 10, 13, 2, 1}};
  // Chosen so that totals and differences can be told apart: 20 receive errors less 18 inherited
  // must give 2 since the start, while 4 bus errors and 1 lost arbitration go into the totals as
  // they are.
  channels.options.statistics = stats([](auto& s) {
    s.rxFrames = 3;
    s.txFrames = 2;
    s.busErrors = 4;
    s.arbitrationLosses = 1;
    s.rxErrors = 20;
    s.inherited = CANCore::CANInheritedHealth{18, 0, CANBusState::active, true};
  });
  startBroker();
  auto info = plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  auto first = openedClient(info.handle, "candump");
  auto second = openedClient(info.handle, "logger");
  // Only the first client is started, which is why the client list below expects true for one and
  // false for the other.
  broker->wait(broker->start(first));
  channels.last()->inject(CANCore::CANEvent{frame(0x123)});
  // Same number as the frame before but in extended format: the two count as different
  // identifiers, hence `idsSeen == 2`.
  channels.last()->inject(CANCore::CANEvent{frame(0x123, {1}, true)});
  ASSERT_TRUE(eventually([&] { return diagnose("cnbl1400")->idsSeen == 2; }));
  clock.advance(std::chrono::milliseconds(2500));

  auto d = diagnose("cnbl1400");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "cnbl1400");
  EXPECT_EQ(d->model, "Test Adapter");
  EXPECT_EQ(d->handle, 11u);
  EXPECT_TRUE(d->onBus);
  // The fixture clock's starting wall time; the adapter went on the bus before the clock was
  // advanced.
  EXPECT_EQ(d->onBusSince, 1.75e9);
  EXPECT_EQ(d->firstSeen, 1.75e9);  // the broker's clock, like every other time of the record
  EXPECT_EQ(d->secondsOnBus(1.75e9 + 2.5), 2.5);
  EXPECT_EQ(d->bitTiming, channels.options.bitTiming);
  EXPECT_TRUE(d->modeIsConfigurable);
  EXPECT_EQ(d->secondsSinceLastFrame, 2.5);
  // Taken from the channel's statistics, not counted from events: 3 is the scripted value although
  // only two frames were injected.
  EXPECT_EQ(d->rxFrames, 3u);
  EXPECT_EQ(d->receiveErrorsSinceStart, 2);
  EXPECT_EQ(d->errorTotals, (BusDiagnostics::ErrorTotals{4, 1, 0, 0, 0}));
  EXPECT_EQ(d->clients, (std::vector<Broker::ClientInfo>{{"candump", true}, {"logger", false}}));
  EXPECT_FALSE(d->openFailure);
  EXPECT_FALSE(d->unreachable);

  // A moment later only the elapsed times differ.
  clock.advance(std::chrono::seconds(1));
  auto later = diagnose("cnbl1400");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->secondsSinceLastFrame, 3.5);
  // Evens out the one field allowed to change, so the whole-record comparison catches any other
  // field that moves with time.
  later->secondsSinceLastFrame = d->secondsSinceLastFrame;
  EXPECT_EQ(*later, *d);
}

TEST_F(BrokerDiagnostics, AnAdapterThatFailedToOpen) {
  config.autoMonitorPhysical = true;
  // Must be armed before the adapter arrives. No client opens a channel here, so the attempt that
  // fails is the broker's own.
  channels.failNext(CANCore::CANError::deviceInUse());
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(checkBecomes("cnbl1400", Topic::interface, State::warning,
                           "Plugged in, but Pellix couldn’t open it: " + CANCore::CANError::deviceInUse().description()));
  auto d = diagnose("cnbl1400");
  EXPECT_FALSE(d->onBus);
  EXPECT_EQ(d->openFailure, CANCore::CANError::deviceInUse().description());
  // With no channel open there is no controller to judge: the check does not apply rather than
  // reading as good or bad.
  EXPECT_EQ(d->check(Topic::controller).state, State::notApplicable);
  EXPECT_FALSE(d->busState);
  EXPECT_TRUE(d->errorTotals.isEmpty());
}

TEST_F(BrokerDiagnostics, ARemoteBusThatLostItsLinkIsUnreachable) {
  startBroker();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", {"10.0.0.9", 20000, PellixCannelloni::CannelloniTransport::tcp, 0})));
  auto client = openedClient(info->handle);
  broker->wait(broker->start(client));
  // Read once without polling, because waiting for the client's start already covers opening the
  // remote channel.
  ASSERT_TRUE(isOnBus("lab"));
  // Armed before the stream ends, so that the reconnect attempt, not the first connection, is what
  // fails.
  remoteChannels.failNext(CANCore::CANError::timedOut());
  remoteChannels.last()->endStream();
  // The broker must already be sleeping before its retry; advancing the clock earlier would leave
  // that sleep still pending. One second then releases it, and the retry fails with the time-out.
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  clock.advance(std::chrono::seconds(1));
  const std::string failure = CANCore::CANError::timedOut().description();
  ASSERT_TRUE(checkBecomes("lab", Topic::interface, State::fault, failure));
  auto d = diagnose("lab");
  EXPECT_EQ(d->kind, BusDiagnostics::Kind::remote);
  EXPECT_EQ(d->unreachable, failure);
  EXPECT_EQ(d->verdict(), failure);
  EXPECT_EQ(d->peer, "10.0.0.9:20000 · tcp");
  // Unlike a plugged-in adapter, a remote bus has no first-seen time; the same holds for a virtual
  // one.
  EXPECT_FALSE(d->firstSeen);
  EXPECT_EQ(d->check(Topic::timing).detail, "The controller is on the host");
}

TEST_F(BrokerDiagnostics, AVirtualBusIsMeasuredFromItsOwnMeter) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  auto d = diagnose("vcan0");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, BusDiagnostics::Kind::virtualBus);
  EXPECT_FALSE(d->onBus);
  EXPECT_EQ(d->bitsPerSecond, 500000);
  EXPECT_EQ(d->mode, CANCore::CANMode::normal);
  EXPECT_FALSE(d->modeIsConfigurable);
  EXPECT_FALSE(d->firstSeen);
  // Statistics come from the meter even though no client started the bus.
  EXPECT_TRUE(d->busLoadPercent);
  // Compared by position, so this list depends on the order in which `checks()` returns its nine
  // entries and must follow it if a check is added or moved.
  std::vector<State> states;
  for (const auto& check : d->checks()) states.push_back(check.state);
  EXPECT_EQ(states, (std::vector<State>{State::ok, State::notApplicable, State::unknown, State::notApplicable,
                                        State::notApplicable, State::notApplicable, State::ok, State::ok, State::unknown}));

  auto sender = openedClient(d->handle, "sender");
  auto receiver = openedClient(d->handle, "receiver");
  // Both ends are started before the send, so the frame has a running sender and a running
  // receiver.
  broker->wait(broker->start(sender));
  broker->wait(broker->start(receiver));
  broker->wait(broker->send(sender, frame(0x42), {}));
  auto after = diagnose("vcan0");
  // Adds both directions, so the test does not depend on which counter the meter credits with the
  // frame.
  EXPECT_EQ(after->txFrames + after->rxFrames > 0, true);
  EXPECT_EQ(after->clients.size(), 2u);
}

}  // namespace
}  // namespace PellixBroker::testing
