// The snapshot rows, the health finding of a physical bus, the merged client list, and the
// module's texts and undrivable-device summaries.

#include "BrokerFixture.h"
#include "PellixBroker/ModuleText.h"
#include "PellixBroker/UndrivableDevices.h"

namespace PellixBroker::testing {
namespace {

using Severity = PellixProtocol::BusHealth::Severity;

// Tests here that need a config entry, a channel option or a queued failure set it before
// startBroker(), so the broker and the fake channels start out with it. The class adds nothing to
// the fixture. It gives these tests their own suite name.
class BrokerSnapshot : public BrokerFixture {};

TEST_F(BrokerSnapshot, AnEmptyBrokerHasNoRowsAndRowsAreOrderedByName) {
  startBroker();
  EXPECT_TRUE(broker->wait(broker->snapshot()).empty());
  broker->wait(broker->addVirtualBus("vcan0"));
  broker->wait(broker->addRemoteBus(RemoteBusConfig("remote1", {"h", 20000, PellixCannelloni::CannelloniTransport::udp, 20000})));
  // The adapter is plugged in last and vcan0 was added first, so a list in order of arrival would
  // read vcan0, remote1, cnbl1400. That is the exact reverse of what is expected, so only sorting
  // by name can pass.
  plugIn("cnbl1400", 11);
  std::vector<std::string> names;
  for (const auto& row : broker->wait(broker->snapshot())) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"cnbl1400", "remote1", "vcan0"}));
  auto health = broker->wait(broker->busHealthList());
  // ASSERT stops the test here on a wrong size, because health[1] below would otherwise read past
  // the end. Index 1 is remote1 only if this list is sorted by name like the rows.
  ASSERT_EQ(health.size(), 3u);
  EXPECT_EQ(health[1].name, "remote1");
  EXPECT_EQ(health[1].health, PellixProtocol::BusHealth::ok());
}

TEST_F(BrokerSnapshot, AVirtualBusRow) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  auto r = row("vcan0");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->isVirtual);
  EXPECT_EQ(r->bitsPerSecond, 500000);
  EXPECT_EQ(r->mode, CANCore::CANMode::normal);
  EXPECT_FALSE(r->modeConfigurable);
  EXPECT_FALSE(r->isActive());
  EXPECT_FALSE(r->peer);
  auto client = openedClient(r->handle);
  broker->wait(broker->start(client));
  // The row is read again because r was taken before the client started.
  EXPECT_TRUE(row("vcan0")->isActive());
}

TEST_F(BrokerSnapshot, ARemoteBusRowCarriesItsPeer) {
  // Its reachability trial does not answer while the row is read.
  trialChannels.configure = [](FakeChannel& channel, const CANCore::CANDeviceInfo&) { channel.hold(Call::start); };
  startBroker();
  broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", {"10.0.0.7", 20000, PellixCannelloni::CannelloniTransport::tcp, 0})));
  auto r = row("lab");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->isRemote);
  // The text is built from the host, the first port and the transport. The trailing 0 of the
  // config does not show up in it.
  EXPECT_EQ(r->peer, "10.0.0.7:20000 · tcp");
  ASSERT_TRUE(r->remote);
  EXPECT_EQ(r->remote->host, "10.0.0.7");
  EXPECT_EQ(r->reachability, RemoteReachability::unknown());
}

TEST_F(BrokerSnapshot, AnAdapterOffTheBusShowsItsLastFailure) {
  // The two failures are used up in order: the first by the attempt on plug-in, the second by the
  // retry after the clock moves. The row must end up with deviceInUse, the later one, not with
  // timedOut.
  channels.failNext(CANCore::CANError::timedOut());
  channels.failNext(CANCore::CANError::deviceInUse());
  startBroker();
  plugIn("cnbl1400", 11);
  // The clock is fake, so the retry happens only when the test moves time on. Waiting for the
  // sleep first matters: if time moved before the broker began to sleep, the retry could still be
  // a second away.
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return row("cnbl1400")->unreachable.has_value(); }));
  auto r = row("cnbl1400");
  EXPECT_EQ(r->unreachable, CANCore::CANError::deviceInUse().description());
  EXPECT_FALSE(r->passive);
  EXPECT_EQ(r->framesPerSecond, 0);
  EXPECT_FALSE(r->busLoadPercent);
}

TEST_F(BrokerSnapshot, ProgrammedRateComesFromTheTiming) {
  // The rate follows from clock / (prescaler × quanta per bit): 80,000,000 / (10 × (1 + 13 + 2)) =
  // 500,000. The added 1 is the fixed sync segment of a CAN bit. The last value, the jump width,
  // has no part in it.
  channels.options.bitTiming = CANCore::CANBitTiming{{80'000'000, 10, 13, 2, 1}, std::nullopt};
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  EXPECT_EQ(row("cnbl1400")->programmedBitsPerSecond, 500000);
  // An adapter that is on the bus while no client has started counts as passive. One that failed
  // to get on the bus does not, as the test above checks.
  EXPECT_TRUE(row("cnbl1400")->passive);
}

TEST_F(BrokerSnapshot, ClientsAreMergedByProgramNameAndNamelessOnesLeftOut) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  // This is the handle of vcan0, the only bus here: clients opened on it are counted in that row.
  const std::uint64_t handle = 0xF000000000000000ULL;
  auto one = openedClient(handle, "dump");
  auto two = openedClient(handle, "dump");
  auto other = openedClient(handle, "logger");
  auto nameless = openedClient(handle, "");
  // Only the second "dump" starts. The merged entry must still say true, so one started connection
  // is enough to mark the whole name as started.
  broker->wait(broker->start(two));
  auto r = row("vcan0");
  // Counts connections, not names: two "dump", one "logger" and the nameless one.
  EXPECT_EQ(r->subscriberCount, 4);
  EXPECT_EQ(r->startedCount, 1);
  EXPECT_EQ(r->clients, (std::vector<Broker::ClientInfo>{{"dump", true}, {"logger", false}}));
  EXPECT_EQ(r->clientNames(), (std::vector<std::string>{"dump", "logger"}));
  // The nameless one is counted on its own: two connections of "dump" are not a nameless one.
  EXPECT_EQ(r->unnamedClientCount, 1);
}

// One row of the table below. The state, overruns and load go into the fake channel's statistics;
// the severity and summary are what the row must then report. The name becomes part of the test's
// name, so it has to be unique and made of letters, digits or underscores.
struct HealthCase {
  const char* name;
  std::optional<CANCore::CANBusState> state;
  std::uint64_t overruns;
  // The first value is a fraction of the full load, so 0.81 reads as 81%.
  std::optional<CANCore::CANBusLoad> load;
  Severity severity;
  std::optional<std::string> summary;
};

class BrokerHealth : public BrokerFixture, public ::testing::WithParamInterface<HealthCase> {};

TEST_P(BrokerHealth, TheMostSeriousFindingWins) {
  const auto& param = GetParam();
  CANCore::CANChannelStats stats;
  stats.busState = param.state;
  stats.overruns = param.overruns;
  stats.busLoad = param.load;
  channels.options.statistics = stats;
  startBroker();
  plugIn("cnbl1400", 11);
  // Health is read only once the adapter is on the bus, since the statistics come from its open
  // channel.
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  auto health = row("cnbl1400")->health;
  EXPECT_EQ(health.severity, param.severity);
  EXPECT_EQ(health.summary, param.summary);
}

using CANCore::CANBusLoad;
using CANCore::CANBusLoadSource;
using CANCore::CANBusState;
// The load cases pin the limit: 0.80 is still ok and 0.81 warns. 0.836 must read 84%, so the
// percentage is rounded, not cut to 83. In warningBeforeOverrun both findings are warnings, and
// the controller state wins the tie.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerHealth,
    ::testing::Values(
        HealthCase{"healthy", CANBusState::active, 0, std::nullopt, Severity::ok, std::nullopt},
        HealthCase{"warning", CANBusState::warning, 0, std::nullopt, Severity::warning, "Controller is seeing errors"},
        HealthCase{"passive", CANBusState::passive, 0, std::nullopt, Severity::error,
                   "Error-passive — the controller has backed off"},
        HealthCase{"busOff", CANBusState::busOff, 0, std::nullopt, Severity::error, "Bus-off — the controller left the bus"},
        HealthCase{"overrun", std::nullopt, 3, std::nullopt, Severity::warning, "Frames dropped — the host couldn’t keep up"},
        HealthCase{"warningBeforeOverrun", CANBusState::warning, 3, std::nullopt, Severity::warning,
                   "Controller is seeing errors"},
        HealthCase{"load81", std::nullopt, 0, CANBusLoad{0.81, 405000, CANBusLoadSource::hardware}, Severity::warning,
                   "Bus load high (81%)"},
        HealthCase{"load80", std::nullopt, 0, CANBusLoad{0.80, 400000, CANBusLoadSource::hardware}, Severity::ok,
                   std::nullopt},
        HealthCase{"loadRounds", std::nullopt, 0, CANBusLoad{0.836, 418000, CANBusLoadSource::hardware},
                   Severity::warning, "Bus load high (84%)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrokerSnapshot, RemoteAndVirtualBusesAreAlwaysHealthy) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", {"h", 1, PellixCannelloni::CannelloniTransport::tcp, 0})));
  for (const auto& entry : broker->wait(broker->busHealthList())) EXPECT_EQ(entry.health, PellixProtocol::BusHealth::ok());
}

TEST_F(BrokerSnapshot, AStormOnAListenOnlyAdapterIsAWarning) {
  // A run of identical frames on a listen-only adapter: nobody acknowledges them.
  config.deviceModes = {{"cnbl1400", CANCore::CANMode::listenOnly}};
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  // Taken only after the adapter is on the bus, so that the last channel is the one opened for it.
  auto channel = channels.last();
  auto client = openedClient(11);
  broker->wait(broker->start(client));
  // Injects exactly the threshold number of frames, so the finding has to appear when the run
  // reaches the limit, not one frame later.
  for (int i = 0; i < CANCore::CANBusHealth::identicalRunThreshold; ++i) {
    auto repeated = frame(0x321, {9, 9});
    // The timestamps run 1000, 1100, 1200 and so on, while the id and data stay the same. Frames
    // must count as identical even though their times differ.
    repeated.timestamp = 1000 + 100 * static_cast<std::uint64_t>(i);
    channel->inject(repeated);
  }
  // The client serves as a marker of progress: once it holds the full run, the broker has handled
  // the injected frames and the health can be read.
  ASSERT_TRUE(client->waitFor([](const auto& m) { return framesOf(m).size() >= CANCore::CANBusHealth::identicalRunThreshold; }));
  auto health = row("cnbl1400")->health;
  EXPECT_EQ(health.severity, Severity::warning);
  EXPECT_EQ(health.summary, "One frame repeating — locked read-only, so Pellix can’t ACK it");
}

TEST_F(BrokerSnapshot, AMoreSeriousFindingListedLaterStillWins) {
  // The repeating frame is found first (a warning); the controller's error-passive state comes
  // later in the list and is an error: the error is the bus's health.
  CANCore::CANChannelStats stats;
  stats.busState = CANCore::CANBusState::passive;
  channels.options.statistics = stats;
  startBroker();
  plugIn("cnbl1400", 11);
  ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  auto channel = channels.last();
  auto client = openedClient(11);
  broker->wait(broker->start(client));
  for (int i = 0; i < CANCore::CANBusHealth::identicalRunThreshold; ++i) {
    auto repeated = frame(0x321, {9, 9});
    repeated.timestamp = 1000 + 100 * static_cast<std::uint64_t>(i);
    channel->inject(repeated);
  }
  // Without this wait the health could be read before the run is complete. The error would then
  // win with no warning to compete against, and the test would prove nothing about order.
  ASSERT_TRUE(client->waitFor([](const auto& m) { return framesOf(m).size() >= CANCore::CANBusHealth::identicalRunThreshold; }));
  auto health = row("cnbl1400")->health;
  EXPECT_EQ(health.severity, Severity::error);
  EXPECT_EQ(health.summary, "Error-passive — the controller has backed off");
}

// The English text is itself the lookup key, so without a translation it comes back as it is, with
// %@ or %lld replaced by the value.
TEST(ModuleTexts, WithoutACatalogueTheEnglishTextStandsWithItsValues) {
  EXPECT_EQ(moduleString("bus has no channel"), "bus has no channel");
  EXPECT_EQ(moduleFormat("%@ is not on the bus", "vcan3"), "vcan3 is not on the bus");
  EXPECT_EQ(modulePlural("%lld devices are in firmware-update mode (DFU)", 2),
            "2 devices are in firmware-update mode (DFU)");
}

TEST(UndrivableDeviceList, EachHintBecomesOneCountedEntry) {
  // attached() takes a function that yields the hints, not a list, so a test can stand in for the
  // real device search.
  auto hints = [] {
    return std::vector<DiscoveryHint>{
        {DiscoveryHint::Kind::stm32InDFUMode, {"board A", "board B"}, "Two boards wait in DFU mode."},
        {DiscoveryHint::Kind::unsupportedSerialAdapter, {"CH340"}, "A serial bridge without a driver."}};
  };
  auto devices = UndrivableDevices::attached(hints);
  ASSERT_EQ(devices.size(), 2u);
  // The count comes from the number of names in the hint: "board A" and "board B" give 2. The
  // names themselves are not compared here, while the hint's sentence is carried over unchanged.
  EXPECT_EQ(devices[0], (UndrivableDevice{UndrivableDevice::Kind::firmwareUpdateMode, 2, "Two boards wait in DFU mode."}));
  EXPECT_EQ(devices[0].summary(), "2 devices are in firmware-update mode (DFU)");
  EXPECT_EQ(devices[1].summary(), "1 USB-serial devices are attached that Pellix can’t drive");
  EXPECT_TRUE(UndrivableDevices::attached(UndrivableDevices::noDriverRegistry).empty());
}

}  // namespace
}  // namespace PellixBroker::testing
