// The catalog against a scripted source: order, refreshes, polling, retries, departures, the
// stream's end and the discovery watch.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "CatalogFakes.h"
#include "PellixUI/BusCatalog.h"
#include "TestApp.h"

using namespace PellixUI;
using namespace PellixUITesting;
using CANCore::CANError;

namespace {

// Nothing moves by itself in these tests. The source answers a refresh when completeRefresh() is
// called, the timers run when advance() is called, and work posted to the main thread runs in
// deliverPosted() or pumpUntil().
class BusCatalogTest : public ::testing::Test {
 protected:
  BusCatalogTest() { testApp(); }

  // Keeps the catalog's order, so a comparison with this list checks the sorting as well.
  std::vector<std::string> names() const {
    std::vector<std::string> list;
    for (const auto& bus : catalog->buses()) list.push_back(bus.device.name);
    return list;
  }
  bool listed(const std::string& name) const {
    const auto list = names();
    return std::find(list.begin(), list.end(), name) != list.end();
  }
  /// Starts the catalog and answers its first refresh, so nothing is in flight.
  void startSettled() {
    // Starting asks for the first refresh. Its answer is posted to the main thread, so completing
    // it is not enough: the catalog counts it as in flight until the delivery.
    catalog->start();
    source->completeRefresh();
    deliverPosted();
  }

  // The source and the timers are declared before the catalog because its initialiser uses them.
  // Members are destroyed in reverse, so the catalog goes first.
  std::shared_ptr<FakeBusSource> source = std::make_shared<FakeBusSource>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  // The 1000 ms is the polling interval. The discovery watch has its own step of 100 ms, on the
  // same timers.
  std::unique_ptr<BusCatalog> catalog = std::make_unique<BusCatalog>(source, 1000ms, timers);
};

TEST_F(BusCatalogTest, ListsDevicesByNameWithDigitRunsByValue) {
  startSettled();
  for (auto [name, handle] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"vbus10", 1}, {"vbus2", 2}, {"Alpha", 3}, {"vbus2", 4}, {"alpha", 5}, {"vbus02x", 6}, {"beta", 7}})
    source->connect(device(name, handle));
  // Device events arrive asynchronously, so the test waits for all seven. It stops here on a
  // failure because an index into the list follows.
  ASSERT_TRUE(pumpUntil([&] { return catalog->buses().size() == 7; }));
  // Digit runs count as numbers: 2 comes before 10, although "vbus10" would be first by
  // characters. In "vbus02x" the run also equals 2, so the trailing x places it after both "vbus2"
  // entries.
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "alpha", "beta", "vbus2", "vbus2", "vbus02x", "vbus10"}));
  EXPECT_EQ(catalog->buses()[3].id(), 2u);  // an equal name goes after the one already listed
  EXPECT_EQ(catalog->devices().size(), 7u);
}

TEST_F(BusCatalogTest, RefreshResultsAreJoinedIntoTheList) {
  // Not startSettled(): the first refresh has to be open while the device appears, so the device
  // is listed before any enrichment is known.
  catalog->start();
  source->connect(device("vcan0", 1));
  ASSERT_TRUE(pumpUntil([&] { return listed("vcan0"); }));
  // Adapter is the kind a bus has until a refresh names it as virtual or remote.
  EXPECT_EQ(catalog->buses()[0].kind, BusKind::adapter);
  BusEnrichment enrichment;
  enrichment.virtualNames = {"vcan0"};
  PellixProtocol::BusStatus status;
  status.handle = 1;
  status.name = "vcan0";
  status.onBus = true;
  enrichment.status = {status};
  source->completeRefresh(enrichment);
  deliverPosted();
  // The answer changes the existing entry and does not add a second one.
  ASSERT_EQ(catalog->buses().size(), 1u);
  EXPECT_EQ(catalog->buses()[0].kind, BusKind::virtualBus);
  EXPECT_TRUE(catalog->buses()[0].isActive);
}

TEST_F(BusCatalogTest, AKnownHandleAnnouncedAgainChangesNothingButTheError) {
  startSettled();
  source->connect(device("can0", 1));
  ASSERT_TRUE(pumpUntil([&] { return listed("can0"); }));
  // The new device caused a refresh. It is answered here because a request made during an open
  // refresh is dropped, which would hide a wrong extra one from the count below.
  source->completeRefresh();
  deliverPosted();
  // Give the catalog an error to clear, so the second announcement can be seen to arrive.
  source->failure = CANError::deviceNotFound();
  timers->advance(100ms);
  // Without an error at this point the wait below would end at once and prove nothing.
  ASSERT_TRUE(catalog->discoveryError());
  source->failure.reset();

  QSignalSpy changed(catalog.get(), &BusCatalog::busesChanged);
  const int refreshes = source->refreshCalls;
  source->connect(device("renamed", 1));
  // The cleared error is the only visible sign that the second announcement was handled, so the
  // checks that nothing else changed must come after it.
  ASSERT_TRUE(pumpUntil([&] { return !catalog->discoveryError(); }));
  EXPECT_EQ(source->refreshCalls, refreshes);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"can0"});
}

TEST_F(BusCatalogTest, DeparturesAreAnnouncedForKnownDevicesOnly) {
  // Taken before the events, so that it receives the departures to come.
  auto feed = catalog->departures();
  startSettled();
  source->connect(device("can0", 1));
  source->connect(device("can1", 2));
  ASSERT_TRUE(pumpUntil([&] { return catalog->buses().size() == 2; }));
  source->completeRefresh();
  deliverPosted();

  // Never seen: not announced, but the list is rebuilt and refreshed.
  const int refreshes = source->refreshCalls;
  source->disconnect(device("ghost", 9));
  // A new handle with a known name removes the known device and is announced.
  source->disconnect(device("can0", 77));
  ASSERT_TRUE(pumpUntil([&] { return catalog->buses().size() == 1; }));
  EXPECT_EQ(names(), std::vector<std::string>{"can1"});
  EXPECT_EQ(source->refreshCalls, refreshes + 1);  // the second was dropped while the first ran
  // Both events came through one stream in order, so once can0 is gone the ghost has been handled
  // too, and reading without waiting is enough.
  auto departed = feed->tryNext();
  ASSERT_TRUE(departed);
  EXPECT_EQ(departed->name, "can0");
  // The feed passes on the device as it was announced on leaving, with handle 77, not the listed
  // record with handle 1.
  EXPECT_EQ(departed->handle, 77u);
  EXPECT_FALSE(feed->tryNext());
}

// Here the ghost leaves alone. In the test before, the single refresh could also have come from
// the known device's departure.
TEST_F(BusCatalogTest, AnUnseenDeparturesStillRefreshes) {
  startSettled();
  const int refreshes = source->refreshCalls;
  source->disconnect(device("ghost", 9));
  ASSERT_TRUE(pumpUntil([&] { return source->refreshCalls == refreshes + 1; }));
}

TEST_F(BusCatalogTest, AFeedWhoseConsumerCancelsIsForgotten) {
  auto kept = catalog->departures();
  auto cancelled = catalog->departures();
  cancelled->cancel();
  // Runs whatever the cancelling posted before any device event arrives.
  deliverPosted();
  startSettled();
  source->connect(device("can0", 1));
  ASSERT_TRUE(pumpUntil([&] { return listed("can0"); }));
  source->disconnect(device("can0", 1));
  ASSERT_TRUE(pumpUntil([&] { return catalog->buses().empty(); }));
  // Takes the one departure out, so the feed is empty when its end is checked.
  EXPECT_TRUE(kept->tryNext());
  catalog.reset();  // the catalog's end ends the feeds it still holds
  EXPECT_TRUE(kept->isFinished());
}

TEST_F(BusCatalogTest, OneRefreshAtATimeAndTheNextAfterItCompletes) {
  catalog->start();
  EXPECT_EQ(source->refreshCalls, 1);
  catalog->beginLiveUpdates();  // asks for a refresh while one is in flight: dropped
  // Brings the count of users back to zero, so the later begin is a first one again.
  catalog->endLiveUpdates();
  EXPECT_EQ(source->refreshCalls, 1);
  source->completeRefresh();
  deliverPosted();
  // With nothing in flight, a begin refreshes at once, without waiting for the interval.
  catalog->beginLiveUpdates();
  EXPECT_EQ(source->refreshCalls, 2);
}

TEST_F(BusCatalogTest, ARefreshThatCompletesAfterStopIsDropped) {
  catalog->start();
  source->connect(device("can0", 1));
  ASSERT_TRUE(pumpUntil([&] { return listed("can0"); }));
  // A copy, so later changes in the catalog cannot alter what is compared.
  const auto before = catalog->buses();
  catalog->stop();
  BusEnrichment enrichment;
  // Would turn can0 into a remote bus if applied, so a late answer that got through would show.
  // The comparison also shows that stop() leaves the list as it was.
  enrichment.remoteNames = {"can0"};
  source->completeRefresh(enrichment);
  deliverPosted();
  EXPECT_EQ(catalog->buses(), before);
}

TEST_F(BusCatalogTest, PollingNeedsALiveUpdateUserAndARunningCatalog) {
  // A begin before start is counted but asks for nothing; only a running catalog refreshes.
  catalog->beginLiveUpdates();
  EXPECT_EQ(source->refreshCalls, 0);
  timers->advance(5000ms);
  EXPECT_EQ(source->refreshCalls, 0);
  EXPECT_FALSE(catalog->isPolling());

  startSettled();  // the count is already 1: start polls
  EXPECT_TRUE(catalog->isPolling());
  // The interval counts from the answered refresh: nothing at 999 ms, the poll at 1000 ms.
  timers->advance(999ms);
  EXPECT_EQ(source->refreshCalls, 1);
  timers->advance(1ms);
  EXPECT_EQ(source->refreshCalls, 2);
  // The next poll waits for this one's answer, then a whole interval.
  timers->advance(3000ms);
  EXPECT_EQ(source->refreshCalls, 2);
  source->completeRefresh();
  deliverPosted();
  timers->advance(1000ms);
  EXPECT_EQ(source->refreshCalls, 3);
  source->completeRefresh();
  deliverPosted();

  catalog->endLiveUpdates();
  catalog->endLiveUpdates();  // more ends than begins: stays at zero
  EXPECT_EQ(catalog->liveUpdateCount(), 0);
  EXPECT_FALSE(catalog->isPolling());
  timers->advance(5000ms);
  EXPECT_EQ(source->refreshCalls, 3);
  catalog->beginLiveUpdates();  // one begin is enough to poll again
  EXPECT_EQ(catalog->liveUpdateCount(), 1);
  source->completeRefresh();
  deliverPosted();
  timers->advance(1000ms);
  // The begin asked for the fourth refresh at once, and the timer brought the fifth one interval
  // after its answer.
  EXPECT_EQ(source->refreshCalls, 5);
}

TEST_F(BusCatalogTest, RetryStartsAFreshRunAndTheOldStreamsEndIsIgnored) {
  startSettled();
  source->connect(device("can0", 1));
  ASSERT_TRUE(pumpUntil([&] { return listed("can0"); }));
  // Held here because retry() makes the source open a new stream, after which source->stream()
  // would no longer give this one.
  auto oldStream = source->stream();
  source->failure = CANError::deviceNotFound();
  timers->advance(100ms);
  ASSERT_TRUE(catalog->discoveryError());
  source->failure.reset();

  // The old stream ends and its reader hands the end to the main thread (then lets go of the
  // stream) before retry() runs: the end arrives during the new run.
  const auto oldReleased = source->streamReleased();
  oldStream->finish();
  // Waiting on the future does not run the main thread's event loop, so the posted end stays
  // queued until after retry(). The 30 s is a limit, not a delay.
  ASSERT_EQ(oldReleased.wait_for(30s), std::future_status::ready);
  catalog->retry();
  EXPECT_EQ(source->deviceEventsCalls, 2);
  EXPECT_EQ(source->stopCalls, 1);
  EXPECT_TRUE(catalog->buses().empty());
  EXPECT_FALSE(catalog->discoveryError());
  // Delivers the old run's end into the new run. If the catalog took it for its own, it would stop
  // and report an error.
  deliverPosted();
  EXPECT_TRUE(catalog->isRunning());
  EXPECT_FALSE(catalog->discoveryError());
  source->connect(device("can1", 2));
  ASSERT_TRUE(pumpUntil([&] { return listed("can1"); }));
  deliverPosted();
  EXPECT_TRUE(catalog->isRunning());
  EXPECT_FALSE(catalog->discoveryError());
  catalog->start();  // already running: nothing happens
  EXPECT_EQ(source->deviceEventsCalls, 2);
}

TEST_F(BusCatalogTest, TheStreamsEndMeansTheBrokerIsGone) {
  // Polling is switched on so that the end of the stream can be seen to stop it.
  catalog->beginLiveUpdates();
  startSettled();
  source->connect(device("can0", 1));
  ASSERT_TRUE(pumpUntil([&] { return listed("can0"); }));
  source->disconnect(device("can0", 1));
  source->stream()->finish();
  ASSERT_TRUE(pumpUntil([&] { return !catalog->isRunning(); }));
  EXPECT_TRUE(catalog->buses().empty());
  EXPECT_EQ(catalog->discoveryError(), "Pellix isn\u2019t running.");
  EXPECT_FALSE(catalog->isPolling());
  catalog->retry();
  EXPECT_TRUE(catalog->isRunning());
  EXPECT_FALSE(catalog->discoveryError());
}

TEST_F(BusCatalogTest, StopDoesNotReportTheStreamsEnd) {
  startSettled();
  catalog->stop();
  // Runs anything the stop left queued; a stream end reported by mistake would show up only after
  // this.
  deliverPosted();
  EXPECT_FALSE(catalog->isRunning());
  EXPECT_FALSE(catalog->discoveryError());
  EXPECT_EQ(source->stopCalls, 1);
}

TEST_F(BusCatalogTest, TheWatchReportsAFailureAtTheCheckThatMeetsIt) {
  startSettled();
  QSignalSpy errorChanged(catalog.get(), &BusCatalog::discoveryErrorChanged);
  // Covers the checks at 100 and 200 ms, both without a failure. The next is due at 300 ms, so a
  // failure set now goes unnoticed at 299 ms.
  timers->advance(250ms);
  EXPECT_FALSE(catalog->discoveryError());
  source->failure = CANError::deviceNotFound();
  // Changes pellixIsMissing() but not the text, which is the same for an installed Pellix that
  // isn't running.
  source->installed = false;
  timers->advance(49ms);
  EXPECT_FALSE(catalog->discoveryError());
  timers->advance(1ms);  // the third check, 300 ms after start
  EXPECT_EQ(catalog->discoveryError(), "Pellix isn\u2019t running.");
  EXPECT_TRUE(catalog->pellixIsMissing());
  EXPECT_EQ(errorChanged.count(), 1);
  EXPECT_EQ(timers->pending(), 0u);  // the watch has ended
}

TEST_F(BusCatalogTest, TheWatchTurnsEachErrorIntoItsText) {
  struct Case {
    CANError error;
    std::string text;
  };
  const Case cases[] = {
      {CANError::notSupported("Pellix speaks protocol 3.0; this app speaks 2.8 — update the app or Pellix"),
       "Pellix speaks protocol 3.0; this app speaks 2.8 — update the app or Pellix"},
      {CANError::deviceNotFound(), "Pellix isn\u2019t running."},
      {CANError::timedOut(), CANError::timedOut().description()},
  };
  for (const auto& c : cases) {
    source->failure = c.error;
    // Also serves as the first start. Each failure ends the watch, so every row needs a new run to
    // be checked.
    catalog->retry();
    timers->advance(100ms);
    EXPECT_EQ(catalog->discoveryError(), c.text);
    EXPECT_FALSE(catalog->pellixIsMissing());
    source->completeRefresh();
    deliverPosted();
  }
}

TEST_F(BusCatalogTest, TheWatchEndsOnceADeviceIsSeen) {
  startSettled();
  source->connect(device("can0", 1));
  ASSERT_TRUE(pumpUntil([&] { return listed("can0"); }));
  // The check at 100 ms finds a device and no failure, so it schedules no further one. A failure
  // set later has nobody to notice it.
  timers->advance(100ms);
  EXPECT_EQ(timers->pending(), 0u);
  source->failure = CANError::deviceNotFound();
  timers->advance(10000ms);
  EXPECT_FALSE(catalog->discoveryError());
}

TEST_F(BusCatalogTest, AFailureMetWhileDevicesAreListedIsStillReported) {
  startSettled();
  source->connect(device("can0", 1));
  ASSERT_TRUE(pumpUntil([&] { return listed("can0"); }));
  source->failure = CANError::deviceNotFound();
  // The same check as in the test before, but the failure is already there. It is looked at before
  // the listed device ends the watch.
  timers->advance(100ms);
  EXPECT_EQ(catalog->discoveryError(), "Pellix isn\u2019t running.");
}

TEST_F(BusCatalogTest, TheWatchGivesUpAfterSeventyChecks) {
  startSettled();
  // 6900 ms makes 69 checks of 100 ms each, with the last one still waiting.
  timers->advance(6900ms);
  EXPECT_EQ(timers->pending(), 1u);
  timers->advance(100ms);  // the 70th check
  EXPECT_EQ(timers->pending(), 0u);
  source->failure = CANError::deviceNotFound();
  timers->advance(1000ms);
  EXPECT_FALSE(catalog->discoveryError());
  catalog->retry();  // a new run watches again
  timers->advance(100ms);
  EXPECT_TRUE(catalog->discoveryError());
  source->completeRefresh();
}

TEST_F(BusCatalogTest, SignalsOnlyOnChange) {
  // The spies are attached before the start, so signals from starting would be counted too.
  QSignalSpy buses(catalog.get(), &BusCatalog::busesChanged);
  QSignalSpy missing(catalog.get(), &BusCatalog::pellixIsMissingChanged);
  QSignalSpy error(catalog.get(), &BusCatalog::discoveryErrorChanged);
  startSettled();
  EXPECT_EQ(buses.count(), 0);  // still empty
  source->connect(device("can0", 1));
  ASSERT_TRUE(pumpUntil([&] { return listed("can0"); }));
  EXPECT_EQ(buses.count(), 1);
  source->completeRefresh();  // the same empty enrichment again: no change
  deliverPosted();
  EXPECT_EQ(buses.count(), 1);
  EXPECT_EQ(missing.count(), 0);
  EXPECT_EQ(error.count(), 0);  // every device event clears an error that was never there

  // The broker goes: the same text from the watch and then from the stream's end.
  source->failure = CANError::deviceNotFound();
  timers->advance(100ms);
  EXPECT_EQ(catalog->discoveryError(), "Pellix isn\u2019t running.");
  EXPECT_EQ(error.count(), 1);
  // The stream's end sets the text the watch has already set. An equal text sends no signal, so
  // the count stays at one.
  source->stream()->finish();
  ASSERT_TRUE(pumpUntil([&] { return !catalog->isRunning(); }));
  EXPECT_EQ(catalog->discoveryError(), "Pellix isn\u2019t running.");
  EXPECT_EQ(error.count(), 1);
  EXPECT_EQ(missing.count(), 0);
}

}  // namespace

namespace {

TEST(SharedBusCatalog, IsOneStoppedCatalogOwnedByTheApplication) {
  auto& app = testApp();
  BusCatalog& shared = BusCatalog::shared();
  EXPECT_EQ(&shared, &BusCatalog::shared());
  // As a child of the application object, the catalog is deleted by Qt together with it.
  EXPECT_EQ(shared.parent(), &app);
  // Asking for the shared catalog does not start it; that is left to its user.
  EXPECT_FALSE(shared.isRunning());
  EXPECT_TRUE(shared.buses().empty());
}

}  // namespace
