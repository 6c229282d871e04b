/*
 * Runs a BrokerService on a temporary folder, with fakes in place of adapters, device monitor,
 * remote hosts and timers. The fixture's options wires the fakes in, and startedService returns
 * once a first list of buses or a startup error is there. Tests then change something through the
 * service or the fakes, wait with waitUntil for the result to arrive, and compare the bus list,
 * the notices or the settings file. Time is moved by hand: timers are told apart by their delay,
 * 1000 ms for the poll and 4000 ms for a notice.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <new>

#include <QFile>

#include <QSettings>
#include <QTemporaryDir>

#include "FakeChannel.h"
#include "FakeMonitor.h"
#include "FakeReachability.h"
#include "PellixApp/BrokerService.h"
#include "ManualScheduler.h"
#include "QtTestSupport.h"
#include "StoredRemoteBuses.h"

namespace PellixApp {
namespace {

using PellixAppTesting::ManualScheduler;
using PellixAppTesting::waitUntil;

// The factories and the update callback capture this fixture, so it must outlive the services. It
// does, because the tests hold them as local variables.
class BrokerServiceTest : public ::testing::Test {
 protected:
  BrokerService::Options options() {
    BrokerService::Options result;
    result.settings = AppSettings(folder_.filePath(QStringLiteral("Pellix.conf")));
    result.socketPath = folder_.filePath(QStringLiteral("pellix.sock")).toStdString();
    // Reads monitor_ when the broker asks for a monitor, so a test can put a new one in place
    // before it starts a second service.
    result.broker.monitorFactory = [this] { return monitor_; };
    result.broker.channelFactory = [this](const CANCore::CANDeviceInfo& info) { return channels_.make(info); };
    // Remote buses draw from a factory of their own, which keeps them out of the counts that tests
    // take from channels_ to follow how often an adapter is opened.
    result.broker.remoteChannelFactory = [this](const PellixCannelloni::CannelloniConfig&, double) {
      return remoteChannels_.make(CANCore::CANDeviceInfo{});
    };
    result.broker.remote = reachability_.collaborators();
    result.scheduler = scheduler_.scheduler();
    // Listen-only has to be among the modes the fake adapter offers, since the restart test
    // switches to it.
    channels_.options.capabilities.modes = {CANCore::CANMode::normal, CANCore::CANMode::listenOnly};
    return result;
  }

  std::unique_ptr<BrokerService> startedService(BrokerService::Options opts) {
    auto service = std::make_unique<BrokerService>(std::move(opts));
    // Set after construction, so updates_ counts from here on. Tests compare it with an earlier
    // value rather than with a fixed number.
    service->onUpdate = [this] { ++updates_; };
    // A startup error ends the wait too, possibly before the first bus list is in. A test that
    // expects an error therefore waits for the buses itself.
    EXPECT_TRUE(waitUntil([&] { return !service->buses().empty() || service->startupError(); }));
    return service;
  }

  static std::vector<std::string> names(const BrokerService& service) {
    std::vector<std::string> result;
    for (const auto& bus : service.buses()) result.push_back(bus.name);
    return result;
  }

  // Holds the settings file and the socket. It outlives a single service, which lets a second one
  // in the same test find what the first stored.
  QTemporaryDir folder_;
  // Shared between test and broker, so the test can announce adapters while the service is
  // running.
  std::shared_ptr<BrokerFakes::FakeMonitor> monitor_ = std::make_shared<BrokerFakes::FakeMonitor>();
  BrokerFakes::FakeChannelFactory channels_;
  BrokerFakes::FakeChannelFactory remoteChannels_;
  BrokerFakes::FakeReachability reachability_;
  ManualScheduler scheduler_;
  int updates_ = 0;
};

TEST_F(BrokerServiceTest, FirstLaunchServesTheSocketWithVcan0AndPollsEverySecond) {
  auto service = startedService(options());
  EXPECT_TRUE(service->isServing());
  EXPECT_FALSE(service->startupError().has_value());
  EXPECT_EQ(names(*service), std::vector<std::string>{"vcan0"});
  // The word struct is needed because the function stat has the same name and hides the type.
  struct stat info {};
  ASSERT_EQ(::stat(folder_.filePath(QStringLiteral("pellix.sock")).toLocal8Bit().constData(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  // The next pass waits for the poll interval; running it takes a new snapshot.
  EXPECT_EQ(scheduler_.pending(std::chrono::milliseconds(1000)), 1u);
  // The bus is added through the broker, not the service, and wait returns when that is done. The
  // poll fired next therefore has a second bus to find.
  service->broker()->wait(service->broker()->addVirtualBus("vcan7"));
  ASSERT_TRUE(scheduler_.fire(std::chrono::milliseconds(1000)));
  EXPECT_TRUE(waitUntil([&] { return service->buses().size() == 2; }));
  // One pass schedules one successor. A count of 0 would mean that polling had ended, and 2 that
  // passes were piling up.
  EXPECT_EQ(scheduler_.pending(std::chrono::milliseconds(1000)), 1u);
}

TEST_F(BrokerServiceTest, ASocketThatCannotBeServedIsReportedAndTheBrokerStillWorks) {
  auto opts = options();
  // With /tmp/ and .sock the path has 210 characters, well above the 108 bytes that Linux allows
  // for a socket address.
  opts.socketPath = "/tmp/" + std::string(200, 'x') + ".sock";
  auto service = startedService(std::move(opts));
  ASSERT_TRUE(service->startupError().has_value());
  EXPECT_EQ(*service->startupError(), "socket path too long: /tmp/" + std::string(200, 'x') + ".sock");
  EXPECT_FALSE(service->isServing());
  ASSERT_TRUE(waitUntil([&] { return !service->buses().empty(); }));

  // No name is given, so the service picks one. With vcan0 taken, the new bus is expected as
  // vcan1.
  service->addVirtualBus();
  EXPECT_TRUE(waitUntil([&] { return names(*service) == std::vector<std::string>{"vcan0", "vcan1"}; }));
  service->removeVirtualBus("vcan0");
  EXPECT_TRUE(waitUntil([&] { return names(*service) == std::vector<std::string>{"vcan1"}; }));
}

TEST_F(BrokerServiceTest, SettingsChangesAreRememberedAcrossARestart) {
  {
    auto service = startedService(options());
    monitor_->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
    ASSERT_TRUE(waitUntil([&] {
      // The fake scheduler runs no poll by itself, so the loop asks for a new snapshot and lets Qt
      // deliver the result before it looks.
      service->refresh();
      QCoreApplication::processEvents();
      for (const auto& bus : service->buses())
        if (bus.name == "cnbl0112") return bus.onBus;
      return false;
    }));
    // Each change reopens the adapter; the next one waits for that.
    service->setBitrate("cnbl0112", 250000);
    // The count is 1 after the adapter arrives, 2 once the new bit rate has reopened it, and 3
    // after the change of mode.
    ASSERT_TRUE(waitUntil([&] { return channels_.madeCount() == 2; }));
    service->setMode("cnbl0112", CANCore::CANMode::listenOnly);
    ASSERT_TRUE(waitUntil([&] { return channels_.madeCount() == 3; }));
    service->addRemoteBus({"lab", "127.0.0.1", 20001, PellixProtocol::RemoteBusSummary::Transport::tcp, 0});
    // The stores finish some time after the calls return. A new AppSettings is made on each try,
    // so the check sees what is in the file, and shutdown waits until all three settings are
    // there.
    ASSERT_TRUE(waitUntil([&] {
      const AppSettings stored(folder_.filePath(QStringLiteral("Pellix.conf")));
      return stored.bitrates().size() == 1 && stored.modes().size() == 1 &&
             PellixAppTesting::readableRemoteBuses(stored).size() == 1;
    }));
    service->shutDown();
  }
  const AppSettings stored(folder_.filePath(QStringLiteral("Pellix.conf")));
  EXPECT_EQ(stored.bitrates(), (std::map<std::string, std::int64_t>{{"cnbl0112", 250000}}));
  EXPECT_EQ(stored.modes(), (std::map<std::string, CANCore::CANMode>{{"cnbl0112", CANCore::CANMode::listenOnly}}));

  monitor_ = std::make_shared<BrokerFakes::FakeMonitor>();
  // The adapter comes back with 12 where it had 11 before and with the same name, so the stored
  // rate and mode have to be found by name.
  monitor_->attachedAtStart({BrokerFakes::adapterInfo("cnbl0112", 12)});
  auto service = startedService(options());
  ASSERT_TRUE(waitUntil([&] {
    service->refresh();
    QCoreApplication::processEvents();
    for (const auto& bus : service->buses())
      if (bus.name == "cnbl0112") return bus.bitsPerSecond == 250000 && bus.mode == CANCore::CANMode::listenOnly;
    return false;
  }));
  const auto configs = service->broker()->wait(service->broker()->remoteBusConfigs());
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].name, "lab");
  EXPECT_EQ(configs[0].connection.port, 20001);
}

TEST_F(BrokerServiceTest, ARefusedRateShowsUntilFourSecondsAfterTheLatestRefusal) {
  channels_.options.refusedBitsPerSecond = {33333, 50000};
  auto service = startedService(options());
  monitor_->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  ASSERT_TRUE(channels_.waitForChannels(1));

  using std::chrono::milliseconds;
  service->setBitrate("cnbl0112", 33333);
  ASSERT_TRUE(waitUntil([&] { return service->rateChangeFailure().has_value(); }));
  EXPECT_EQ(*service->rateChangeFailure(), (BrokerService::RateChangeFailure{"cnbl0112", 33333}));
  // Time stands at 0 s for this test, and the notice is due to go at 4 s.
  EXPECT_EQ(scheduler_.pending(milliseconds(4000)), 1u);

  // 3 s later a second refusal: it shows for its own 4 s, to 7 s, whatever the first one's
  // timer would have done at 4 s.
  scheduler_.advance(milliseconds(3000), milliseconds(4000));
  ASSERT_TRUE(service->rateChangeFailure().has_value());
  service->setBitrate("cnbl0112", 50000);
  // The first notice is still showing, so the wait has to look at the rate and not just for a
  // notice. Time stands still meanwhile, so that notice cannot expire and leave nothing to
  // dereference.
  ASSERT_TRUE(waitUntil([&] { return service->rateChangeFailure()->bitsPerSecond == 50000; }));
  // One timer, although the first refusal would have had 1 s left: the second replaces it instead
  // of adding to it.
  EXPECT_EQ(scheduler_.pending(milliseconds(4000)), 1u);
  scheduler_.advance(milliseconds(1500), milliseconds(4000));
  ASSERT_TRUE(service->rateChangeFailure().has_value()) << "cleared by the first refusal's timer";
  EXPECT_EQ(service->rateChangeFailure()->bitsPerSecond, 50000);
  // Time is now 4.5 s, past the end of the first notice. The next step of 2.5 s reaches 7 s, where
  // the second ends, and that must also cause an update so that the display drops it.
  const int before = updates_;
  scheduler_.advance(milliseconds(2500), milliseconds(4000));
  EXPECT_FALSE(service->rateChangeFailure().has_value());
  EXPECT_GT(updates_, before);

  service->setBitrate("cnbl0112", 125000);  // accepted: no notice
  // Waits for the new rate to appear first. A check for a notice straight after the call could
  // pass before the change was even handled.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& bus : service->buses())
      if (bus.name == "cnbl0112" && bus.bitsPerSecond == 125000) return true;
    return false;
  }));
  EXPECT_FALSE(service->rateChangeFailure().has_value());
}

TEST_F(BrokerServiceTest, TheSettingsFileKeepsTheLastRateChosenWhenAnEarlierOneIsRefused) {
  channels_.options.refusedBitsPerSecond = {250000};
  auto service = startedService(options());
  monitor_->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  ASSERT_TRUE(channels_.waitForChannels(1));
  // Set after the first channel exists, so the adapter opens normally and the channel made for the
  // new rate is the one that stops in start.
  channels_.configure = [](BrokerFakes::FakeChannel& channel, const CANCore::CANDeviceInfo&) {
    channel.hold(BrokerFakes::FakeChannel::Call::start);
  };

  // The adapter refuses 250000 while the user has already picked 125000.
  service->setBitrate("cnbl0112", 250000);
  ASSERT_TRUE(channels_.waitForChannels(2));
  auto refusing = channels_.last();
  // From here the refusal happens when the test releases the channel, which leaves room for the
  // second choice to come in before it.
  ASSERT_TRUE(refusing->waitUntilHeld(BrokerFakes::FakeChannel::Call::start));
  service->setBitrate("cnbl0112", 125000);
  service->broker()->wait(service->broker()->virtualBusNames());  // the second change has reached the broker
  // Cleared before the release, because the channel for 125000 would otherwise be held in start as
  // well, with nothing to let it go.
  channels_.configure = nullptr;
  refusing->release(BrokerFakes::FakeChannel::Call::start);

  ASSERT_TRUE(waitUntil([&] { return service->rateChangeFailure().has_value(); }));
  EXPECT_EQ(*service->rateChangeFailure(), (BrokerService::RateChangeFailure{"cnbl0112", 250000}));
  EXPECT_TRUE(waitUntil([&] {
    auto last = channels_.last();
    return last->lastStart() && last->lastStart()->first.bitsPerSecond == 125000;
  }));
  const AppSettings stored(folder_.filePath(QStringLiteral("Pellix.conf")));
  // The late refusal of 250000 must not put an older rate back over the newer choice, nor leave
  // the refused one in the file.
  EXPECT_EQ(stored.bitrates(), (std::map<std::string, std::int64_t>{{"cnbl0112", 125000}}));
}

TEST_F(BrokerServiceTest, ShutDownStopsPollingRemovesTheSocketAndClosesTheAdapters) {
  auto service = startedService(options());
  monitor_->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  ASSERT_TRUE(channels_.waitForChannels(1));
  const auto calledStart = [&] {
    const auto calls = channels_.last()->calls();
    return std::find(calls.begin(), calls.end(), BrokerFakes::FakeChannel::Call::start) != calls.end();
  };
  // The adapter must have been started before the shutdown, so that the close looked for below
  // belongs to one that was in use.
  ASSERT_TRUE(waitUntil(calledStart));
  service->shutDown();
  // There is no waiting after shutDown: the timer, the socket file and the adapter must be dealt
  // with by the time it returns.
  EXPECT_EQ(scheduler_.pending(std::chrono::milliseconds(1000)), 0u);
  EXPECT_FALSE(service->isServing());
  EXPECT_FALSE(QFile::exists(folder_.filePath(QStringLiteral("pellix.sock"))));
  const auto calls = channels_.last()->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), BrokerFakes::FakeChannel::Call::close), calls.end());
}

// A refused change whose timer cannot be had for want of memory is shown all the same, until the
// next refusal replaces it, and the service goes on.
TEST_F(BrokerServiceTest, ARefusalWhoseTimerFindsNoMemoryStillShows) {
  using std::chrono::milliseconds;
  channels_.options.refusedBitsPerSecond = {250000, 50000};
  auto opts = options();
  // Captured by reference in the scheduler below, so the test can switch the failure on and off
  // while the service runs. It is declared before the service and so outlives it.
  bool failing = true;
  opts.scheduler = [&failing, manual = scheduler_.scheduler()](milliseconds delay, std::function<void()> work) {
    // Fails for the 4000 ms notice timers alone. The 1000 ms poll is still scheduled, which keeps
    // the service running.
    if (failing && delay == milliseconds(4000)) throw std::bad_alloc();
    return manual(delay, std::move(work));
  };
  auto service = startedService(std::move(opts));
  monitor_->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  ASSERT_TRUE(channels_.waitForChannels(1));
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::function<bool()> shown;
  };
  // The value depends on failing, so a case makes two different refusals: 250000 then 50000, or
  // the removal of "lab" then "bench", neither of which is a bus here.
  const Case cases[] = {
      {"a refused rate", [&] { service->setBitrate("cnbl0112", failing ? 250000 : 50000); },
       [&] { return service->rateChangeFailure().has_value(); }},
      {"a refused removal", [&] { service->removeVirtualBus(failing ? "lab" : "bench"); },
       [&] { return service->refusal().has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failing = true;
    c.refuse();
    ASSERT_TRUE(waitUntil(c.shown));
    EXPECT_EQ(scheduler_.pending(milliseconds(4000)), 0u);
    // The service still answers, and the next refusal shows for its own time.
    failing = false;
    // Taken before the second refusal, because the first notice still shows and c.shown could not
    // tell the two apart. A further update and a pending timer can.
    const int before = updates_;
    c.refuse();
    ASSERT_TRUE(waitUntil([&] { return updates_ > before && scheduler_.pending(milliseconds(4000)) == 1u; }));
    // Ends the notice and uses up the timer, so the next case can again expect none pending.
    ASSERT_TRUE(scheduler_.fire(milliseconds(4000)));
    EXPECT_FALSE(c.shown());
  }
}

TEST_F(BrokerServiceTest, APollWhoseUpdateFindsNoMemorySkipsATickAndPollingGoesOn) {
  auto service = startedService(options());
  // The menu's update copies every bus's values; short of memory it throws std::bad_alloc.
  int attempts = 0;
  bool failing = true;
  // Replaces the fixture's callback. The attempt is counted before the throw, so attempts counts
  // calls and updates_ counts the ones that completed.
  service->onUpdate = [&] {
    ++attempts;
    if (failing) throw std::bad_alloc();
    ++updates_;
  };
  const int before = updates_;
  ASSERT_TRUE(scheduler_.fire(std::chrono::milliseconds(1000)));
  ASSERT_TRUE(waitUntil([&] { return attempts == 1; }));
  // The failed tick ended normally: the next poll is scheduled.
  ASSERT_TRUE(waitUntil([&] { return scheduler_.pending(std::chrono::milliseconds(1000)) == 1u; }));
  EXPECT_EQ(updates_, before);

  failing = false;
  service->broker()->wait(service->broker()->addVirtualBus("vcan7"));
  ASSERT_TRUE(scheduler_.fire(std::chrono::milliseconds(1000)));
  // Exactly one more completed update is expected: the failed one is skipped, not repeated later,
  // and the new snapshot already contains vcan7.
  EXPECT_TRUE(waitUntil([&] { return updates_ == before + 1; }));
  EXPECT_EQ(service->buses().size(), 2u);
  EXPECT_TRUE(waitUntil([&] { return scheduler_.pending(std::chrono::milliseconds(1000)) == 1u; }));
}

}  // namespace
}  // namespace PellixApp
