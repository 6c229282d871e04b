// The bit-rate scan: its verdicts, its refusals, the passes over an adapter whose bus decodes only
// at its true rate, progress, interruption by a client and by cancellation, and the restore.

// g++ 12 reports a mismatched new/delete for Asio's coroutine frames at some optimisation levels
// (a known false positive of its coroutine lowering; see PellixBroker/BrokerInternal.h).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <future>
#include <tuple>

#include <asio/post.hpp>

#include "BrokerFixture.h"
#include "Concurrency/Runtime.h"
#include "Concurrency/Task.h"
#include "PellixBroker/BitrateScan.h"
#include "PellixBroker/BusDiagnostics.h"
#include "PellixBroker/ModuleText.h"

namespace PellixBroker::testing {
namespace {

using CANCore::CANBusState;
using CANCore::CANMode;
using Attempt = BitrateScan::Attempt;
using ErrorKind = CANCore::CANStatusEvent::ErrorKind;
using Outcome = BitrateScan::Outcome;

// --- The verdicts ---------------------------------------------------------------------------------

Attempt attempt(std::int64_t rate, std::uint64_t frames, std::int64_t errors = 0) {
  Attempt a(rate);
  a.framesDecoded = frames;
  a.receiveErrors = errors;
  return a;
}

TEST(BitrateScanVerdicts, OfOneAttempt) {
  Attempt plain(100000);
  EXPECT_EQ(plain.listenedAt(), 100000);
  EXPECT_FALSE(plain.ranAtAnotherRate());
  EXPECT_EQ(plain.id(), 100000);

  // 16 MHz / (9 × 17) = 104575 bit/s, 4.6 % away from what was asked.
  Attempt approximated(100000);
  approximated.timing = CANCore::CANBitTiming{{16'000'000, 9, 13, 3, 1}};
  EXPECT_EQ(approximated.listenedAt(), 104575);
  EXPECT_TRUE(approximated.ranAtAnotherRate());
  // Another rate means more than 0.5 % away: 16 quanta at a clock of 16 × R run at exactly R.
  for (const auto& [clockHz, listened, another] : {std::tuple{7'952'000, 497000, true}, std::tuple{7'960'000, 497500, false},
                                                   std::tuple{7'968'000, 498000, false}, std::tuple{8'040'000, 502500, false},
                                                   std::tuple{8'048'000, 503000, true}}) {
    Attempt near(500000);
    near.timing = CANCore::CANBitTiming{{clockHz, 1, 13, 2, 1}};
    EXPECT_EQ(near.listenedAt(), listened);
    EXPECT_EQ(near.ranAtAnotherRate(), another) << listened;
  }
  approximated.timing = CANCore::CANBitTiming{{16'000'000, 0, 13, 3, 1}};
  EXPECT_EQ(approximated.listenedAt(), 0);
  approximated.bitsPerSecond = 0;
  EXPECT_FALSE(approximated.ranAtAnotherRate());

  struct Case {
    Attempt attempt;
    bool decoded, unreadable, convincing;
  };
  Attempt refused = attempt(500000, 9);
  refused.refusedTheRate = "no";
  Attempt crc = attempt(500000, 0);
  crc.errorKind = ErrorKind::crc;
  Attempt ack = attempt(500000, 0);
  ack.errorKind = ErrorKind::acknowledgement;
  const std::vector<Case> cases{
      {attempt(500000, 0), false, false, false},  {attempt(500000, 4), true, false, false},
      {attempt(500000, 5), true, false, true},    {attempt(500000, 50, 1), true, false, false},
      {attempt(500000, 0, 3), false, true, false}, {refused, false, false, false},
      {crc, false, true, false},                  {ack, false, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].attempt.decoded(), cases[i].decoded) << i;
    EXPECT_EQ(cases[i].attempt.heardSomethingUnreadable(), cases[i].unreadable) << i;
    EXPECT_EQ(cases[i].attempt.isConvincing(), cases[i].convincing) << i;
  }
}

TEST(BitrateScanVerdicts, OfAScan) {
  BitrateScan scan;
  scan.configured = 500000;
  EXPECT_FALSE(scan.best());
  EXPECT_FALSE(scan.heardTrafficItCouldNotRead());
  EXPECT_FALSE(scan.suggestsAChange());

  scan.attempts = {attempt(1000000, 0), attempt(800000, 0, 12)};
  EXPECT_FALSE(scan.best());
  EXPECT_TRUE(scan.heardTrafficItCouldNotRead());

  // Equal counts: the earlier attempt wins; an attempt with receive errors may still be best.
  scan.attempts = {attempt(250000, 7, 3), attempt(125000, 7), attempt(100000, 2)};
  ASSERT_TRUE(scan.best());
  EXPECT_EQ(scan.best()->bitsPerSecond, 250000);
  EXPECT_TRUE(scan.suggestsAChange());
  EXPECT_FALSE(scan.heardTrafficItCouldNotRead());
  scan.configured = 250000;
  EXPECT_FALSE(scan.suggestsAChange());

  // The rate the controller really ran is what counts.
  Attempt approximated = attempt(100000, 9);
  approximated.timing = CANCore::CANBitTiming{{16'000'000, 9, 13, 3, 1}};
  scan.attempts = {approximated};
  scan.configured = 100000;
  EXPECT_TRUE(scan.suggestsAChange());
  scan.configured = 104575;
  EXPECT_FALSE(scan.suggestsAChange());

  EXPECT_EQ(Outcome::refused("a"), Outcome::refused("a"));
  EXPECT_NE(Outcome::refused("a"), Outcome::refused("b"));
  EXPECT_NE(Outcome::completed(), Outcome::interrupted());
}

// --- The broker's scan ------------------------------------------------------------------------------

/// An adapter on a bus that runs at one rate: started there it decodes 12 frames cleanly;
/// anywhere else it decodes nothing and counts `noise` receive errors.
class BusAtRate : public FakeChannel {
 public:
  BusAtRate(std::int64_t trueRate, std::int64_t noise, Options options)
      : FakeChannel(std::move(options)), trueRate_(trueRate), noise_(noise) {}

  void start(const CANCore::CANBitrate& bitrate, CANMode mode) override {
    FakeChannel::start(bitrate, mode);
    CANCore::CANChannelStats stats;
    stats.busState = CANBusState::active;
    stats.rxErrors = 0;
    if (bitrate.bitsPerSecond == trueRate_)
      stats.rxFrames = 12;
    else
      stats.rxErrors = noise_;
    setStatistics(stats);
  }

 private:
  const std::int64_t trueRate_;
  const std::int64_t noise_;
};

class BrokerScan : public BrokerFixture {
 protected:
  BrokerScan() {
    config.channelFactory = [this](const CANCore::CANDeviceInfo&) -> std::shared_ptr<CANCore::CANChannel> {
      std::function<void(BusAtRate&, std::size_t)> prepare;
      std::shared_ptr<BusAtRate> channel;
      std::size_t index = 0;
      {
        std::lock_guard lock(madeMutex);
        if (failOpens > 0) {
          --failOpens;
          throw CANCore::CANException(CANCore::CANError::deviceInUse());
        }
        channel = std::make_shared<BusAtRate>(trueRate, noise, options);
        index = made.size();
        made.push_back(channel);
        prepare = prepareChannel;
      }
      if (prepare) prepare(*channel, index);
      return channel;
    };
  }

  void plugInAdapter(bool bitrateConfigurable = true) {
    startBroker();
    monitor->arrive(BrokerFakes::adapterInfo("cnbl1400", 11, bitrateConfigurable));
    ASSERT_TRUE(eventually([&] { return isOnBus("cnbl1400"); }));
  }

  std::function<void(const BitrateScan&)> recorder() {
    return [this](const BitrateScan& scan) {
      std::lock_guard lock(progressMutex);
      progress.push_back(scan);
    };
  }

  std::vector<BitrateScan> progressSoFar() {
    std::lock_guard lock(progressMutex);
    return progress;
  }

  std::future<BitrateScan> startScan(std::vector<std::int64_t> rates, std::string name = "cnbl1400") {
    return std::async(std::launch::async, [this, rates = std::move(rates), name] {
      return broker->wait(broker->scanBitrates(name, 1.2, rates, recorder()));
    });
  }

  /// Lets each dwell pass until the scan returns.
  BitrateScan finish(std::future<BitrateScan>& scan) {
    while (scan.wait_for(0s) != std::future_status::ready)
      if (clock.waitForPendingSleeps(1, 20ms)) clock.advance(1200ms);
    return scan.get();
  }

  BitrateScan scanToEnd(std::vector<std::int64_t> rates = Broker::standardScanRates()) {
    auto scan = startScan(std::move(rates));
    return finish(scan);
  }

  std::shared_ptr<BusAtRate> channel(std::size_t index) {
    std::lock_guard lock(madeMutex);
    return index < made.size() ? made[index] : nullptr;
  }
  std::size_t madeCount() {
    std::lock_guard lock(madeMutex);
    return made.size();
  }
  std::shared_ptr<BusAtRate> lastChannel() {
    std::lock_guard lock(madeMutex);
    return made.back();
  }
  void failNextOpens(int count) {
    std::lock_guard lock(madeMutex);
    failOpens = count;
  }
  void setPrepare(std::function<void(BusAtRate&, std::size_t)> prepare) {
    std::lock_guard lock(madeMutex);
    prepareChannel = std::move(prepare);
  }

  std::int64_t trueRate = 500000;
  std::int64_t noise = 0;
  FakeChannel::Options options{CANCore::CANChannelCapabilities{}, std::nullopt, std::nullopt, std::nullopt, {}, {}};
  std::mutex madeMutex;
  std::vector<std::shared_ptr<BusAtRate>> made;
  std::function<void(BusAtRate&, std::size_t)> prepareChannel;
  int failOpens = 0;  ///< this many opens fail with deviceInUse
  std::mutex progressMutex;
  std::vector<BitrateScan> progress;
};

TEST_F(BrokerScan, RefusesWhatItCannotScan) {
  config.virtualBuses = {"vcan0"};
  config.deviceBitsPerSecond = {{"vcan0", 125000}};
  plugInAdapter();
  broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", {"10.0.0.9", 20000, PellixCannelloni::CannelloniTransport::tcp, 0})));
  const auto noAdapter = Outcome::refused("There’s no adapter by that name.");
  auto scan = broker->wait(broker->scanBitrates("vcan0", 1.2, Broker::standardScanRates(), recorder()));
  EXPECT_EQ(scan, (BitrateScan{noAdapter, {}, std::nullopt, 125000}));
  EXPECT_EQ(broker->wait(broker->scanBitrates("lab", 1.2)).outcome, noAdapter);
  EXPECT_EQ(broker->wait(broker->scanBitrates("nothing", 1.2)), (BitrateScan{noAdapter, {}, std::nullopt, 500000}));

  EXPECT_EQ(broker->wait(broker->scanBitrates("cnbl1400", 1.2, {})).outcome,
            Outcome::refused("This adapter can’t run any of these bit rates."));

  auto client = openedClient(11, "candump");
  broker->wait(broker->start(client));
  EXPECT_EQ(broker->wait(broker->scanBitrates("cnbl1400", 1.2)).outcome,
            Outcome::refused("An app is live on this bus. Close it and try again."));
  broker->wait(broker->stop(client));

  // Refusals never call back and never touch the adapter.
  EXPECT_TRUE(progressSoFar().empty());
  EXPECT_EQ(madeCount(), 1u);
  EXPECT_EQ(channel(0)->count(Call::close), 0);
}

TEST_F(BrokerScan, RefusesAFixedRateAdapterEvenWithNoClient) {
  plugInAdapter(false);
  EXPECT_EQ(broker->wait(broker->scanBitrates("cnbl1400", 1.2)).outcome,
            Outcome::refused("This adapter’s bit rate comes from its own configuration."));
}

TEST_F(BrokerScan, RefusesAnAdapterWithoutListenOnlyBeforeLookingAtClients) {
  options.refusedModes = {CANMode::listenOnly};
  plugInAdapter();
  EXPECT_TRUE(broker->wait(broker->setDeviceMode("cnbl1400", CANMode::listenOnly)));
  auto client = openedClient(11, "candump");
  broker->wait(broker->start(client));
  EXPECT_EQ(broker->wait(broker->scanBitrates("cnbl1400", 1.2)).outcome,
            Outcome::refused("This adapter can’t listen silently, so it can’t be scanned."));
}

TEST_F(BrokerScan, FindsTheRateAndStopsThereThenRestoresTheAdapter) {
  config.deviceBitsPerSecond = {{"cnbl1400", 250000}};
  config.deviceModes = {{"cnbl1400", CANMode::normal}};
  plugInAdapter();
  auto watcher = openedClient(11, "viewer");  // opened, never started
  const auto before = watcher->messages().size();

  const auto scan = scanToEnd();
  EXPECT_EQ(scan.outcome, Outcome::completed());
  EXPECT_EQ(scan.configured, 250000);
  EXPECT_FALSE(scan.trying);
  ASSERT_EQ(scan.attempts.size(), 3u);
  EXPECT_EQ(scan.attempts[0].bitsPerSecond, 1000000);
  EXPECT_EQ(scan.attempts[1].bitsPerSecond, 800000);
  Attempt found = attempt(500000, 12);
  found.busState = CANBusState::active;
  EXPECT_EQ(scan.attempts[2], found);
  ASSERT_TRUE(scan.best());
  EXPECT_EQ(scan.best()->bitsPerSecond, 500000);
  EXPECT_TRUE(scan.suggestsAChange());

  // Progress: before and after each rate, then the result.
  const auto steps = progressSoFar();
  ASSERT_EQ(steps.size(), 7u);
  const std::vector<std::optional<std::int64_t>> trying{1000000, std::nullopt, 800000, std::nullopt, 500000, std::nullopt, std::nullopt};
  const std::vector<std::size_t> counts{0, 1, 1, 2, 2, 3, 3};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].trying, trying[i]) << i;
    EXPECT_EQ(steps[i].attempts.size(), counts[i]) << i;
    EXPECT_EQ(steps[i].outcome, Outcome::completed()) << i;
  }
  EXPECT_EQ(steps.back(), scan);

  // Each pass listened silently on a channel of its own for the dwell; then the adapter is back
  // at its configured rate and mode.
  ASSERT_EQ(madeCount(), 5u);
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(channel(i)->lastStart()->second, CANMode::listenOnly) << i;
    EXPECT_TRUE(channel(i)->isClosed()) << i;
  }
  EXPECT_EQ(lastChannel()->lastStart()->first.bitsPerSecond, 250000);
  EXPECT_EQ(lastChannel()->lastStart()->second, CANMode::normal);
  EXPECT_FALSE(lastChannel()->isClosed());
  EXPECT_TRUE(isOnBus("cnbl1400"));
  auto sleeps = clock.requestedSleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(1200ms)), 3);
  // Subscribers were told nothing per rate.
  EXPECT_EQ(watcher->messages().size(), before);

  // Configured at the rate found: nothing to change.
  broker->wait(broker->setDeviceBitrate("cnbl1400", 500000));
  EXPECT_FALSE(scanToEnd().suggestsAChange());
}

TEST_F(BrokerScan, TriesTheStandardRatesFastestFirst) {
  trueRate = 95238;
  plugInAdapter();
  const auto scan = scanToEnd();
  std::vector<std::int64_t> tried;
  for (const auto& a : scan.attempts) tried.push_back(a.bitsPerSecond);
  EXPECT_EQ(tried, (std::vector<std::int64_t>{1000000, 800000, 500000, 250000, 125000, 100000, 95238}));
  ASSERT_TRUE(scan.best());
  EXPECT_EQ(scan.best()->bitsPerSecond, 95238);
  EXPECT_EQ(Broker::standardScanRates(), (std::vector<std::int64_t>{1000000, 800000, 500000, 250000, 125000, 100000, 95238,
                                                                    83333, 50000, 47619, 33333, 20000, 10000, 5000}));
}

TEST_F(BrokerScan, AConfiguredListenOnlyAdapterComesBackListenOnly) {
  config.deviceBitsPerSecond = {{"cnbl1400", 125000}};
  config.deviceModes = {{"cnbl1400", CANMode::listenOnly}};
  trueRate = 33333;
  noise = 40;
  plugInAdapter();
  const auto scan = scanToEnd({1000000, 250000});
  EXPECT_EQ(scan.outcome, Outcome::completed());
  EXPECT_FALSE(scan.best());
  EXPECT_TRUE(scan.heardTrafficItCouldNotRead());
  EXPECT_EQ(lastChannel()->lastStart()->first.bitsPerSecond, 125000);
  EXPECT_EQ(lastChannel()->lastStart()->second, CANMode::listenOnly);
}

TEST_F(BrokerScan, ARefusedRateIsRecordedAndLeftOutOfTheNextScan) {
  options.refusedBitsPerSecond = {800000};
  plugInAdapter();
  auto scan = scanToEnd({1000000, 800000, 500000});
  ASSERT_EQ(scan.attempts.size(), 3u);
  ASSERT_TRUE(scan.attempts[1].refusedTheRate);
  EXPECT_FALSE(scan.attempts[1].timing);
  EXPECT_FALSE(scan.attempts[1].decoded());
  EXPECT_EQ(clock.requestedSleeps().size(), 2u);  // no dwell at a refused rate

  auto again = scanToEnd({1000000, 800000, 500000});
  ASSERT_EQ(again.attempts.size(), 2u);
  EXPECT_EQ(again.attempts[0].bitsPerSecond, 1000000);
  EXPECT_EQ(again.attempts[1].bitsPerSecond, 500000);
  EXPECT_EQ(broker->wait(broker->scanBitrates("cnbl1400", 1.2, {800000})).outcome,
            Outcome::refused("This adapter can’t run any of these bit rates."));
  // The scan's refusals are not the adapter's open failure.
  EXPECT_FALSE(row("cnbl1400")->unreachable);
}

TEST_F(BrokerScan, ASecondScanOfTheSameAdapterIsRefusedWhileTheFirstRuns) {
  plugInAdapter();
  auto first = startScan({1000000, 500000});
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  EXPECT_EQ(broker->wait(broker->scanBitrates("cnbl1400", 1.2)).outcome,
            Outcome::refused("This adapter is already being scanned."));
  // While a pass listens, the bus runs in the mode being tried.
  auto d = broker->wait(broker->diagnostics("cnbl1400"));
  EXPECT_TRUE(d->onBus);
  EXPECT_EQ(d->activeMode, CANMode::listenOnly);
  EXPECT_EQ(d->check(BusDiagnostics::Check::Topic::interface).detail, "On the bus, listening only");
  EXPECT_EQ(finish(first).outcome, Outcome::completed());
  EXPECT_EQ(scanToEnd({500000}).outcome, Outcome::completed());
}

TEST_F(BrokerScan, AClientThatStartsTheBusEndsTheScanAndNeverSeesAScanFrame) {
  plugInAdapter();
  auto client = openedClient(11, "candump");
  // The first pass's channel is held while it reads its timing, with the scan holding the bus.
  setPrepare([](BusAtRate& channel, std::size_t index) {
    if (index == 1) channel.hold(Call::bitTiming);
  });
  auto scan = startScan({250000, 500000});
  ASSERT_TRUE(eventually([&] { return madeCount() == 2; }));
  auto pass = channel(1);
  ASSERT_TRUE(pass->waitUntilHeld(Call::bitTiming));

  // The client starts meanwhile; it waits for the bus while traffic heard by the pass queues up.
  std::promise<void> started;
  broker->then(broker->start(client), [&started](std::exception_ptr) { started.set_value(); });
  ASSERT_TRUE(eventually([&] { return row("cnbl1400")->startedCount == 1; }));
  for (std::uint32_t id = 0x700; id < 0x708; ++id) pass->inject(CANCore::CANEvent{frame(id)});
  pass->release(Call::bitTiming);

  const auto result = finish(scan);
  started.get_future().wait();
  EXPECT_EQ(result.outcome, Outcome::interrupted());
  EXPECT_TRUE(result.attempts.empty());  // the pass was cut off by the client's reopen
  EXPECT_TRUE(hasOk(client->messages()));
  EXPECT_TRUE(framesOf(client->messages()).empty());
  EXPECT_EQ(pass->events()->bufferedCount(), 0u);
  EXPECT_TRUE(pass->isClosed());
  // The client has the adapter at its configured rate and mode, opened once after the scan's pass.
  EXPECT_EQ(madeCount(), 3u);
  EXPECT_EQ(lastChannel()->lastStart()->first.bitsPerSecond, 500000);
  EXPECT_EQ(lastChannel()->lastStart()->second, CANMode::normal);
  EXPECT_FALSE(lastChannel()->isClosed());
  EXPECT_TRUE(isOnBus("cnbl1400"));
}

TEST_F(BrokerScan, CancellationEndsTheDwellAndTheScanButKeepsTheLastRecord) {
  plugInAdapter();
  BitrateScan result;
  // The operation is made outside the coroutine: g++ 12 mishandles literals inside co_await.
  auto operation = broker->scanBitrates("cnbl1400", 1.2, {250000, 500000}, recorder());
  auto task = Concurrency::Task::spawn(runtime.executor(), [&result, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
    result = co_await std::move(operation);
  });
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  task.cancel();
  task.wait();
  EXPECT_EQ(result.outcome, Outcome::interrupted());
  ASSERT_EQ(result.attempts.size(), 1u);
  EXPECT_EQ(result.attempts[0].bitsPerSecond, 250000);
  EXPECT_EQ(clock.monotonicNanoseconds(), 1'000'000'000u);  // no time passed: the dwell was cut short
  EXPECT_EQ(lastChannel()->lastStart()->first.bitsPerSecond, 500000);
  EXPECT_EQ(lastChannel()->lastStart()->second, CANMode::normal);
  EXPECT_TRUE(isOnBus("cnbl1400"));
}

TEST_F(BrokerScan, AScanCancelledBeforeItBeginsStillAnswersAndTouchesNothing) {
  config.deviceBitsPerSecond = {{"cnbl1400", 250000}};
  plugInAdapter();
  // The strand is kept busy until the cancellation has been delivered, so it lands before the
  // scan begins there.
  std::promise<void> release;
  asio::post(broker->strand(), [busy = release.get_future().share()] { busy.wait(); });
  BitrateScan result;
  auto operation = broker->scanBitrates("cnbl1400", 1.2, {250000, 500000}, recorder());
  auto task = Concurrency::Task::spawn(runtime.executor(), [&result, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
    result = co_await std::move(operation);
  });
  task.cancel();
  std::promise<void> delivered;
  asio::post(task.strand(), [&delivered] { delivered.set_value(); });  // after the cancellation
  delivered.get_future().wait();
  release.set_value();
  task.wait();
  EXPECT_EQ(task.exception(), nullptr);
  EXPECT_EQ(result.outcome, Outcome::interrupted());
  EXPECT_TRUE(result.attempts.empty());
  EXPECT_EQ(result.configured, 250000);
  EXPECT_EQ(madeCount(), 1u) << "no pass was opened";
  EXPECT_TRUE(isOnBus("cnbl1400"));
  EXPECT_EQ(scanToEnd({250000}).outcome, Outcome::completed()) << "the adapter is free to scan";
}

TEST_F(BrokerScan, ACancelledScanWhoseLastRecordIsConvincingHasCompleted) {
  plugInAdapter();
  BitrateScan result;
  // The operation is made outside the coroutine: g++ 12 mishandles literals inside co_await.
  auto operation = broker->scanBitrates("cnbl1400", 1.2, {500000, 250000}, recorder());
  auto task = Concurrency::Task::spawn(runtime.executor(), [&result, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
    result = co_await std::move(operation);
  });
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  task.cancel();
  task.wait();
  EXPECT_EQ(result.outcome, Outcome::completed());
  ASSERT_EQ(result.attempts.size(), 1u);
  EXPECT_TRUE(result.attempts[0].isConvincing());
}

TEST_F(BrokerScan, ASettingsChangeDuringADwellEndsTheScanAndKeepsItsChannel) {
  plugInAdapter();
  auto scan = startScan({250000, 500000});
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  // Someone else reopens the bus while the pass listens.
  EXPECT_FALSE(broker->wait(broker->setDeviceBitrate("cnbl1400", 125000)));
  const auto reopened = lastChannel();
  EXPECT_EQ(reopened->lastStart()->first.bitsPerSecond, 125000);
  const auto result = finish(scan);
  EXPECT_EQ(result.outcome, Outcome::interrupted());
  EXPECT_TRUE(result.attempts.empty());
  // The restore left the new channel alone: nothing closed it and nothing else was opened.
  EXPECT_EQ(lastChannel(), reopened);
  EXPECT_FALSE(reopened->isClosed());
  EXPECT_EQ(reopened->count(Call::statistics), 0);
  EXPECT_TRUE(channel(1)->isClosed());
}

// A pass that runs at the adapter's own rate and mode is the very channel a client would get:
// the client keeps it, hears everything after its ok, and the scan ends without reopening it.
TEST_F(BrokerScan, AClientThatStartsOnAPassAtItsOwnSettingsKeepsThatChannel) {
  config.deviceModes = {{"cnbl1400", CANMode::listenOnly}};
  trueRate = 250000;
  plugInAdapter();
  auto client = openedClient(11, "candump");
  auto scan = startScan({500000, 250000});
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  auto pass = channel(1);
  ASSERT_TRUE(pass);

  broker->wait(broker->start(client));
  ASSERT_TRUE(hasOk(client->messages()));
  client->clear();
  for (std::uint32_t id = 0x700; id < 0x705; ++id) pass->inject(CANCore::CANEvent{frame(id)});
  EXPECT_TRUE(client->waitFor([](const auto& m) { return framesOf(m).size() == 5; }));

  const auto result = finish(scan);
  EXPECT_EQ(result.outcome, Outcome::interrupted());
  ASSERT_EQ(result.attempts.size(), 1u);
  EXPECT_EQ(result.attempts[0].bitsPerSecond, 500000);
  // Still the pass's channel: nothing closed it and nothing else was opened.
  EXPECT_EQ(madeCount(), 2u);
  EXPECT_FALSE(pass->isClosed());
  EXPECT_TRUE(isOnBus("cnbl1400"));
  pass->inject(CANCore::CANEvent{frame(0x705)});
  EXPECT_TRUE(client->waitFor([](const auto& m) { return framesOf(m).size() == 6; }));
  auto frames = framesOf(client->messages());
  ASSERT_EQ(frames.size(), 6u);
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(frames[i].id, 0x700 + i);
}

TEST_F(BrokerScan, NoReconnectRunsDuringAScan) {
  failNextOpens(1);
  startBroker();
  monitor->arrive(BrokerFakes::adapterInfo("cnbl1400", 11));
  // The first open failed; a reconnect waits for its first delay.
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  auto scan = startScan({250000, 500000});
  // Time moves only once the scan listens (the reconnect's wait must not be what ends).
  ASSERT_TRUE(eventually([&] { return clock.requestedSleeps().size() == 2; }));
  const auto result = finish(scan);
  EXPECT_EQ(result.outcome, Outcome::completed());
  ASSERT_EQ(result.attempts.size(), 2u);
  // One sleep of the dropped reconnect, then only the dwells: the restore opened the adapter.
  EXPECT_EQ(clock.requestedSleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1200ms, 1200ms}));
  EXPECT_EQ(madeCount(), 3u);
  EXPECT_TRUE(isOnBus("cnbl1400"));
  EXPECT_EQ(lastChannel()->lastStart()->first.bitsPerSecond, 500000);
  EXPECT_EQ(lastChannel()->lastStart()->second, CANMode::normal);
}

TEST_F(BrokerScan, APassWhoseChannelEndsRecordsNothingHeardAndStartsNoReconnect) {
  trueRate = 250000;  // what the ended channel would have said is not read
  plugInAdapter();
  auto scan = startScan({250000, 500000});
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  // The first pass's channel ends by itself while it listens.
  channel(1)->endStream();
  ASSERT_TRUE(eventually([&] { return !broker->wait(broker->diagnostics("cnbl1400"))->onBus; }));
  const auto result = finish(scan);
  EXPECT_EQ(result.outcome, Outcome::completed());
  ASSERT_EQ(result.attempts.size(), 2u);
  EXPECT_EQ(result.attempts[0].framesDecoded, 0u);
  EXPECT_EQ(result.attempts[1].bitsPerSecond, 500000);
  // Only the two dwells were waited for, and only the passes and the restore opened channels.
  EXPECT_EQ(clock.requestedSleeps(), (std::vector<std::chrono::nanoseconds>{1200ms, 1200ms}));
  EXPECT_EQ(madeCount(), 4u);
  EXPECT_TRUE(isOnBus("cnbl1400"));
}

TEST_F(BrokerScan, TheBusKeepsItsOwnOpenFailureAcrossAScan) {
  config.autoMonitorPhysical = false;
  options.refusedBitsPerSecond = {800000};
  startBroker();
  monitor->arrive(BrokerFakes::adapterInfo("cnbl1400", 11));
  ASSERT_TRUE(eventually([&] { return hasBus("cnbl1400"); }));
  // A client's start failed: that is the failure the bus reports.
  failNextOpens(1);
  auto client = openedClient(11, "candump");
  broker->wait(broker->start(client));
  ASSERT_TRUE(firstError(client->messages()));
  broker->wait(broker->stop(client));
  const auto failure = CANCore::CANError::deviceInUse().description();
  ASSERT_EQ(broker->wait(broker->diagnostics("cnbl1400"))->openFailure, failure);

  const auto result = scanToEnd({800000, 250000});
  ASSERT_EQ(result.attempts.size(), 2u);
  EXPECT_TRUE(result.attempts[0].refusedTheRate);
  // Not monitored and not started: the adapter is closed again, with its own failure.
  EXPECT_FALSE(isOnBus("cnbl1400"));
  EXPECT_EQ(broker->wait(broker->diagnostics("cnbl1400"))->openFailure, failure);
}


// --- What a scan finds once its turn comes, and what it leaves ---------------------------------------

// A scan asked for while a listen-only change is being refused waits for that change, and is then
// refused for the reason it learnt, without trying a rate.
TEST_F(BrokerScan, AScanAskedForWhileListenOnlyIsBeingRefusedIsRefused) {
  options.refusedModes = {CANMode::listenOnly};
  plugInAdapter();
  setPrepare([](BusAtRate& channel, std::size_t index) {
    if (index == 1) channel.hold(Call::start);
  });
  std::promise<std::optional<CANCore::CANError>> modeChange;
  broker->then<std::optional<CANCore::CANError>>(
      broker->setDeviceMode("cnbl1400", CANMode::listenOnly),
      [&modeChange](std::exception_ptr, std::optional<CANCore::CANError> error) { modeChange.set_value(error); });
  ASSERT_TRUE(eventually([&] { return madeCount() == 2; }));
  ASSERT_TRUE(channel(1)->waitUntilHeld(Call::start));
  std::promise<BitrateScan> scanned;
  broker->then<BitrateScan>(broker->scanBitrates("cnbl1400", 1.2, {250000, 500000}, recorder()),
                            [&scanned](std::exception_ptr, BitrateScan scan) { scanned.set_value(std::move(scan)); });
  broker->wait(broker->virtualBusNames());  // the scan has begun and waits for the adapter
  channel(1)->release(Call::start);

  auto error = modeChange.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, CANCore::CANError::Kind::modeNotSupported);
  const auto result = scanned.get_future().get();
  EXPECT_EQ(result, (BitrateScan{Outcome::refused("This adapter can’t listen silently, so it can’t be scanned."), {},
                                 std::nullopt, 500000}));
  EXPECT_TRUE(progressSoFar().empty());
  // The adapter's first channel, the refused listen-only one, and the one that put normal back.
  EXPECT_EQ(madeCount(), 3u);
  EXPECT_EQ(lastChannel()->lastStart()->second, CANMode::normal);
  EXPECT_TRUE(isOnBus("cnbl1400"));
}

// A client that starts the bus during a scan and loses it there hears that it went off; the scan's
// restore stands in for the reconnect, and the client hears that the bus is back.
TEST_F(BrokerScan, AClientThatLosesTheBusDuringAScanHearsItComeBack) {
  plugInAdapter();
  auto client = openedClient(11, "candump");
  auto scan = startScan({250000, 500000});
  ASSERT_TRUE(clock.waitForPendingSleeps(1));
  broker->wait(broker->start(client));
  ASSERT_TRUE(hasOk(client->messages()));
  ASSERT_EQ(madeCount(), 3u);
  client->clear();
  channel(2)->endStream();
  ASSERT_TRUE(client->waitFor([](const auto& m) { return statusesOf(m).size() == 1; }));

  const auto result = finish(scan);
  EXPECT_EQ(result.outcome, Outcome::interrupted());
  auto statuses = statusesOf(client->messages());
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].busState, CANBusState::busOff);
  EXPECT_EQ(statuses[1].busState, CANBusState::active);
  EXPECT_TRUE(isOnBus("cnbl1400"));
  EXPECT_EQ(madeCount(), 4u);
  EXPECT_FALSE(lastChannel()->isClosed());
  EXPECT_EQ(recordedLog().back(), "cnbl1400 link restored after 1200 ms");
}

// The caller's task runs elsewhere (another runtime) and is cancelled while the scan waits for the
// adapter, not in a wait of its own: the cancellation reaches the scan on the broker's strand, which
// ends it after the pass under way.
TEST_F(BrokerScan, ACancellationFromAnotherRuntimeEndsTheScanAfterThePassUnderWay) {
  plugInAdapter();
  setPrepare([](BusAtRate& channel, std::size_t index) {
    if (index == 1) channel.hold(Call::start);
  });
  Concurrency::Runtime callerRuntime{1, "scan.caller"};
  BitrateScan result;
  // The operation is made outside the coroutine: g++ 12 mishandles literals inside co_await.
  auto operation = broker->scanBitrates("cnbl1400", 1.2, {250000, 500000}, recorder());
  auto task = Concurrency::Task::spawn(callerRuntime.executor(),
                                       [&result, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
                                         result = co_await std::move(operation);
                                       });
  ASSERT_TRUE(eventually([&] { return madeCount() == 2; }));
  auto pass = channel(1);
  ASSERT_TRUE(pass->waitUntilHeld(Call::start));
  task.cancel();
  pass->release(Call::start);
  task.wait();
  EXPECT_EQ(task.exception(), nullptr);
  EXPECT_EQ(result.outcome, Outcome::interrupted());
  ASSERT_EQ(result.attempts.size(), 1u);
  EXPECT_EQ(result.attempts[0].bitsPerSecond, 250000);
  EXPECT_EQ(clock.monotonicNanoseconds(), 1'000'000'000u);  // the dwell ended at the cancellation
  EXPECT_EQ(lastChannel()->lastStart()->first.bitsPerSecond, 500000);
  EXPECT_TRUE(isOnBus("cnbl1400"));
}

}  // namespace
}  // namespace PellixBroker::testing
