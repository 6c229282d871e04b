/*
 * Checks how the diagnostics of a CAN bus become text, a scan sheet and a window whose frame is
 * remembered. The first tests call the text and sheet functions directly on hand-built records, so
 * they need no service. The model and window tests start a broker service through ServiceRig;
 * there a poll or a scan moves on when the test fires the scheduler or advances the clock, and
 * waitUntil bridges what arrives later. The frame tests write settings files of their own, or
 * open, close and reopen windows on one service and compare what was stored.
 */
#include <gtest/gtest.h>

#include <climits>

#include <QApplication>
#include <QClipboard>
#include <QDataStream>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

#include "PellixApp/BusDiagnosticsModel.h"
#include "PellixApp/DiagnosticsText.h"
#include "PellixApp/DiagnosticsView.h"
#include "PellixApp/DiagnosticsWindow.h"
#include "PellixApp/ScanSheet.h"
#include "PellixApp/StatusMenuModel.h"
#include "ServiceRig.h"
#include "StoredRemoteBuses.h"

namespace PellixApp {

using PellixAppTesting::frameText;

// GoogleTest finds this printer by argument-dependent lookup on the frame's type, which does not
// look into an unnamed namespace, so it has to stay outside the one below. Without it a failed
// comparison would not show the frame in readable form.
void PrintTo(const AppSettings::WindowFrame& frame, std::ostream* out) {
  *out << (frame.normal ? frameText(*frame.normal) : "no normal frame")
       << (frame.maximized ? ", maximised" : ", not maximised");
}

namespace {

using PellixAppTesting::ServiceRig;
using PellixAppTesting::waitUntil;
using PellixAppTesting::attempt;
using PellixBroker::BitrateScan;
using PellixBroker::BusDiagnostics;
using Severity = PellixProtocol::BusHealth::Severity;
using Action = ScanSheetContent::Button::Action;

// The common starting record: a local adapter at 500k with everything else at its default. Each
// test changes only the fields its case is about, so a new default in BusDiagnostics can change
// what several tests expect.
BusDiagnostics adapterRecord() {
  BusDiagnostics d;
  d.name = "can0";
  d.model = "Larkmoor USB";
  d.handle = 0x2A;
  d.bitsPerSecond = 500'000;
  return d;
}

// The rate that follows from these numbers is clockHz / (brp × (1 + tseg1 + tseg2)), the 1 being
// the sync segment. With 80 MHz, brp 10, tseg1 13 and tseg2 2 that is 80,000,000 / (10 × 16) =
// 500,000 bit/s. The sjw is fixed at 1 and has no part in the rate.
CANCore::CANBitTimingSegments segments(std::int64_t clockHz, std::int64_t brp, std::int64_t tseg1, std::int64_t tseg2) {
  CANCore::CANBitTimingSegments s;
  s.clockHz = clockHz;
  s.brp = brp;
  s.tseg1 = tseg1;
  s.tseg2 = tseg2;
  s.sjw = 1;
  return s;
}

// Keeps the order of the rows, so comparing the result checks their sequence as well as which rows
// there are.
std::vector<std::string> labels(const std::vector<LabelledRow>& rows) {
  std::vector<std::string> result;
  for (const auto& row : rows) result.push_back(row.label);
  return result;
}

// Returns the value of the first row with this label. An absent row gives a marker text, so the
// comparison fails with a readable message and the test goes on.
std::string valueOf(const std::vector<LabelledRow>& rows, const std::string& label) {
  for (const auto& row : rows)
    if (row.label == label) return row.value;
  return "<missing>";
}

TEST(DiagnosticsText, BitRateAndTimingLabels) {
  auto d = adapterRecord();
  EXPECT_EQ(DiagnosticsText::bitrateLabel(d), "500k");
  // The record still says 500,000 bit/s here, but for a rate the device sets the label shows a
  // number only once there is a bit timing, as the next step does.
  d.bitrateIsConfigurable = false;
  EXPECT_EQ(DiagnosticsText::bitrateLabel(d), "Set by device");
  d.bitTiming = CANCore::CANBitTiming(segments(80'000'000, 10, 13, 2));
  EXPECT_EQ(DiagnosticsText::bitrateLabel(d), "500k, set by the device");
  // The timing and the fixed rate are still set, so this also checks that being remote takes
  // precedence over both.
  d.kind = BusDiagnostics::Kind::remote;
  EXPECT_EQ(DiagnosticsText::bitrateLabel(d), "Set by host");

  EXPECT_EQ(DiagnosticsText::clockLabel(40'000'000), "40 MHz");
  // Megahertz are rounded to three decimals, 42.666667 to 42.667, and a whole number is shown
  // without any.
  EXPECT_EQ(DiagnosticsText::clockLabel(42'666'667), "42.667 MHz");

  const CANCore::CANBitTiming classic(segments(80'000'000, 10, 13, 2));
  // One time quantum is brp / clock = 10 / 80 MHz = 125 ns. The sample point lies after the sync
  // segment and tseg1: (1 + 13) / 16 = 87.5%.
  EXPECT_EQ(DiagnosticsText::timingLabel(classic),
            "500k, sample point 87.5%\ntq 125 ns · tseg1 13 · tseg2 2 · sjw 1 · brp 10 · clock 80 MHz");
  // The second set of segments is the data phase: 80 MHz / (2 × 20) = 2 Mbit/s, sampled at (1 +
  // 15) / 20 = 80%. Each phase takes two lines, so four lines with three line breaks are expected.
  const CANCore::CANBitTiming fd(segments(80'000'000, 10, 13, 2), segments(80'000'000, 2, 15, 4));
  const auto lines = DiagnosticsText::timingLabel(fd);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  EXPECT_NE(lines.find("Data phase: 2M, sample point 80.0%"), std::string::npos) << lines;
}

TEST(DiagnosticsText, InterfaceRows) {
  auto d = adapterRecord();
  d.capabilities = CANCore::CANChannelCapabilities(true, true, {CANCore::CANMode::normal, CANCore::CANMode::listenOnly},
                                                   CANCore::CANFilterSupport::software);
  // The active mode differs from the configured one, which the record leaves at normal. That
  // difference is what adds the second line to the Mode value.
  d.activeMode = CANCore::CANMode::listenOnly;
  auto rows = DiagnosticsText::interfaceRows(d);
  EXPECT_EQ(labels(rows), (std::vector<std::string>{"Kind", "Bit rate", "Mode", "Supports", "Handle"}));
  EXPECT_EQ(valueOf(rows, "Kind"), "USB adapter, owned by Pellix");
  EXPECT_EQ(valueOf(rows, "Mode"),
            "Normal — transmits and acknowledges\nListening only right now — no app is live, so Pellix is silent");
  EXPECT_EQ(valueOf(rows, "Supports"), "CAN FD, listen-only, software filtering");
  EXPECT_EQ(valueOf(rows, "Handle"), "0x2A");

  // A known timing inserts its row after the bit rate, which moves Mode from index 2 to index 3.
  d.bitTiming = CANCore::CANBitTiming(segments(80'000'000, 10, 13, 2));
  // Configured and active mode now agree, so the line about listening only right now must be gone.
  d.mode = CANCore::CANMode::listenOnly;
  rows = DiagnosticsText::interfaceRows(d);
  EXPECT_EQ(labels(rows)[2], "Timing");
  EXPECT_EQ(valueOf(rows, "Mode"), "Listen only — this bus never transmits");
}

TEST(DiagnosticsText, CounterRows) {
  auto d = adapterRecord();
  d.rxFrames = 1200;
  d.rxFramesPerSecond = 2300;
  d.idsSeen = 12;
  // The second argument is the present time in seconds, on the same scale as onBusSince. Passing
  // it in keeps the duration independent of the real clock.
  auto rows = DiagnosticsText::counterRows(d, 1000);
  // There is no "Error events" row while all error totals are zero; it turns up further down once
  // a warning is counted.
  EXPECT_EQ(labels(rows), (std::vector<std::string>{"Received", "Transmitted", "Bus load", "Error counters", "Dropped",
                                                    "IDs seen", "On the bus for"}));
  EXPECT_EQ(valueOf(rows, "Received"), "1200 frames · 2.3k f/s");
  EXPECT_EQ(valueOf(rows, "Bus load"), "not reported by this adapter");
  EXPECT_EQ(valueOf(rows, "Error counters"), "not reported by this adapter");
  EXPECT_EQ(valueOf(rows, "On the bus for"), "not on the bus");
  EXPECT_EQ(valueOf(rows, "IDs seen"), "12");

  d.busLoadPercent = 42.4;
  // A counter that was reported as 0 must be shown as 0. Only counters that were not reported at
  // all give the "not reported" text checked above.
  d.rxErrors = 3;
  d.txErrors = 0;
  d.errorTotals.errorWarnings = 2;
  // idsSeen stays 12, but once the count is saturated it is a lower bound, hence "more than 12".
  d.idsSeenSaturated = true;
  d.secondsSinceLastFrame = 42;
  // On the bus since second 939, seen from second 1000, makes 61 seconds. The expected text comes
  // from BusDiagnostics::duration, so this test does not fix how a duration is written.
  d.onBusSince = 1000 - 61;
  rows = DiagnosticsText::counterRows(d, 1000);
  EXPECT_EQ(valueOf(rows, "Bus load"), "42%");
  EXPECT_EQ(valueOf(rows, "Error counters"), "receive 3 · transmit 0");
  EXPECT_EQ(valueOf(rows, "Error events"), "2 × error-warning");
  EXPECT_EQ(valueOf(rows, "IDs seen"), "more than 12 · last seen 42s ago");
  EXPECT_EQ(valueOf(rows, "On the bus for"), BusDiagnostics::duration(61));

  // Clears the warning counted before, which would otherwise be part of the label.
  d.errorTotals = {};
  d.errorTotals.busErrors = 5;
  d.errorTotals.busOffs = 1;
  EXPECT_EQ(DiagnosticsText::errorTotalsLabel(d.errorTotals), "5 bus errors · 1 × bus-off");
}

TEST(DiagnosticsText, BannerSubtitleAndApps) {
  auto d = adapterRecord();
  EXPECT_EQ(DiagnosticsText::verdict(d), std::nullopt);
  // Health of info severity makes no banner, just like no health at all; a warning is the lowest
  // severity tested here that does.
  d.health = {Severity::info, "Quiet"};
  EXPECT_EQ(DiagnosticsText::verdict(d), std::nullopt);
  d.health = {Severity::warning, "Error frames"};
  EXPECT_EQ(DiagnosticsText::verdict(d)->text, "Error frames");
  EXPECT_EQ(DiagnosticsText::verdict(d)->severity, Severity::warning);

  auto remote = adapterRecord();
  remote.kind = BusDiagnostics::Kind::remote;
  // An unreachable bus yields an error verdict with this text, although no health was set on the
  // record.
  remote.unreachable = "No route to host";
  remote.peer = "10.0.0.7:20000";
  remote.serialNumber = "";
  EXPECT_EQ(DiagnosticsText::verdict(remote)->severity, Severity::error);
  EXPECT_EQ(DiagnosticsText::verdict(remote)->text, "No route to host");
  EXPECT_EQ(DiagnosticsText::subtitle(remote), "Larkmoor USB · 10.0.0.7:20000");
  EXPECT_EQ(DiagnosticsText::headerSymbol(remote).name, "network");

  d.clients = {{"logger", true}, {"viewer", false}};
  EXPECT_EQ(DiagnosticsText::apps(d), (std::vector<AppRow>{{"logger", true, "live"}, {"viewer", false, "open, not started"}}));
  EXPECT_EQ(DiagnosticsText::checks(d).size(), 9u);
}

TEST(ScanSheetContent, StatesOfTheSheet) {
  BitrateScan scanning;
  scanning.configured = 500'000;
  // The arguments of attempt are the rate, the frames decoded and, optionally, the receive errors,
  // as the details expected below show.
  scanning.attempts = {attempt(1'000'000, 0, 3), attempt(500'000, 0)};
  scanning.trying = 250'000;
  // The second argument says whether the scan is still running. While it is, the sheet has no
  // verdict and offers Stop; the same scan passed with false gets a verdict and Done.
  auto content = ScanSheetContent::make(scanning, true);
  // Two finished attempts plus one row for the rate being tried.
  ASSERT_EQ(content.rows.size(), 3u);
  EXPECT_EQ(content.rows[0].detail, "nothing decoded, 3 receive errors");
  EXPECT_FALSE(content.rows[0].isConfigured);
  EXPECT_TRUE(content.rows[1].isConfigured) << "the configured rate is semibold even when it read nothing";
  EXPECT_EQ(content.rows[1].detail, "nothing decoded");
  EXPECT_TRUE(content.rows[2].isTrying);
  EXPECT_EQ(content.rows[2].detail, "listening…");
  EXPECT_EQ(content.verdict, std::nullopt);
  ASSERT_EQ(content.buttons.size(), 1u);
  EXPECT_EQ(content.buttons[0].action, Action::stop);

  // Stopped before the result: the rows stay, a verdict from them, "Done".
  content = ScanSheetContent::make(scanning, false);
  EXPECT_EQ(content.rows.size(), 3u);
  ASSERT_TRUE(content.verdict.has_value());
  // This verdict rests on the three receive errors at 1M: nothing was decoded, yet the bus was not
  // quiet. The silent scan below has no errors and gets a different text.
  EXPECT_NE(content.verdict->text.find("Something is transmitting"), std::string::npos);
  EXPECT_EQ(content.buttons.back().action, Action::done);

  BitrateScan found = scanning;
  // The finished attempt at 250k replaces the rate being tried, so it is again the last row.
  found.trying.reset();
  found.attempts.push_back(attempt(250'000, 12'345));
  content = ScanSheetContent::make(found, false);
  EXPECT_TRUE(content.rows.back().convincing);
  // The expected text goes through the same grouping function, so the test does not depend on how
  // digits are separated.
  EXPECT_EQ(content.rows.back().detail, "Decoded " + DiagnosticsText::grouped(12'345));
  EXPECT_EQ(content.verdict->text, "250k read this bus; it is set to 500k.");
  EXPECT_TRUE(content.verdict->emphasised);
  ASSERT_EQ(content.buttons.size(), 2u);
  // The button carries the rate itself, 250,000, next to its label. It is offered because the rate
  // that read the bus differs from the configured 500,000; when both are equal, as in the next
  // case, only Done is left.
  EXPECT_EQ(content.buttons[0], (ScanSheetContent::Button{Action::use, "Use 250k", true, 250'000}));

  BitrateScan right;
  right.configured = 250'000;
  right.attempts = {attempt(250'000, 40)};
  content = ScanSheetContent::make(right, false);
  EXPECT_EQ(content.verdict->text,
            "The rate it is set to is the one that reads this bus, so the trouble is somewhere else.");
  ASSERT_EQ(content.buttons.size(), 1u);
  EXPECT_EQ(content.buttons[0].action, Action::done);

  BitrateScan silent;
  silent.attempts = {attempt(1'000'000, 0), attempt(500'000, 0)};
  content = ScanSheetContent::make(silent, false);
  EXPECT_NE(content.verdict->text.find("No rate read anything"), std::string::npos);

  BitrateScan stopped = silent;
  // The attempts are those of the silent scan, so this shows that an interrupted outcome decides
  // the verdict before the attempts are judged.
  stopped.outcome = BitrateScan::Outcome::interrupted();
  content = ScanSheetContent::make(stopped, false);
  EXPECT_EQ(content.verdict->text, "Stopped early — the bus was needed elsewhere.");
  EXPECT_TRUE(content.verdict->secondary);

  BitrateScan refused;
  // The tags are there on purpose: the refusal must come through unchanged, neither stripped nor
  // escaped, so it is up to the label that shows it to treat it as plain text.
  refused.outcome = BitrateScan::Outcome::refused("<i>dash</i> is live on this bus.");
  content = ScanSheetContent::make(refused, false);
  EXPECT_EQ(content.refusal, "<i>dash</i> is live on this bus.");
  EXPECT_TRUE(content.rows.empty());
  EXPECT_EQ(content.verdict, std::nullopt);
  EXPECT_EQ(content.buttons.size(), 1u);

  // The attempt asked for 83,333 bit/s, but its timing gives 16,000,000 / (10 × 16) = 100,000. The
  // detail then names the rate it really ran at, even though nine frames were decoded.
  BitrateScan::Attempt odd(83'333);
  odd.timing = CANCore::CANBitTiming(segments(16'000'000, 10, 12, 3));  // 100000 bit/s
  odd.framesDecoded = 9;
  ASSERT_TRUE(odd.ranAtAnotherRate());
  EXPECT_EQ(ScanSheetContent::detail(odd), "ran at 100k — the adapter’s clock can’t make this rate");
  BitrateScan::Attempt refusedRate(800'000);
  refusedRate.refusedTheRate = "The adapter can’t run at 800000 bit/s.";
  EXPECT_EQ(ScanSheetContent::detail(refusedRate), "The adapter can’t run at 800000 bit/s.");
}

/// The model and window on a broker service with fake adapters.
class DiagnosticsModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chosen before start() creates the service. From then on the waits of a scan end when a test
    // advances rig_.clock, not when real time passes.
    rig_.useManualClock = true;
    service_ = rig_.start();
  }
  void TearDown() override {
    // Windows and models are built on *service_, so they have to be gone before it is shut down.
    windows_.clear();
    models_.clear();
    service_->shutDown();
  }

  BusDiagnosticsModel& model(const std::string& name) {
    // Each model has an allocation of its own, so references handed out earlier stay valid when
    // the vector grows. A test may therefore hold several at once.
    models_.push_back(std::make_unique<BusDiagnosticsModel>(name, *service_));
    return *models_.back();
  }
  /// Runs the model's next poll.
  bool poll(BusDiagnosticsModel&) { return rig_.scheduler.fire(std::chrono::milliseconds(1000)); }

  // Members are destroyed in reverse order, so the rig declared first outlives the service it
  // started, and the service outlives the models and windows.
  ServiceRig rig_;
  std::unique_ptr<BrokerService> service_;
  std::vector<std::unique_ptr<BusDiagnosticsModel>> models_;
  std::vector<std::unique_ptr<DiagnosticsWindow>> windows_;
};

TEST_F(DiagnosticsModelTest, PollsOnceASecondAndKeepsTheLastRecordOfAGoneBus) {
  service_->addVirtualBus();
  // One bus exists from the start; the added virtual bus is the second and is named vcan1.
  ASSERT_TRUE(ServiceRig::refreshUntil(*service_, [&] { return service_->buses().size() == 2; }));
  auto& m = model("vcan1");
  EXPECT_FALSE(m.report(0).has_value());
  // Taken as a baseline because other work with the same delay of 1000 ms may be waiting in the
  // scheduler. Only the difference shows that calling start() twice made a single loop.
  const auto pollsBefore = rig_.scheduler.pending(std::chrono::milliseconds(1000));
  m.start();
  m.start();
  ASSERT_TRUE(waitUntil([&] { return m.diagnostics().has_value(); }));
  EXPECT_EQ(rig_.scheduler.pending(std::chrono::milliseconds(1000)), pollsBefore + 1) << "one poll loop";
  EXPECT_FALSE(m.isGone());
  EXPECT_EQ(m.diagnostics()->kind, BusDiagnostics::Kind::virtualBus);
  EXPECT_FALSE(m.canScan());
  EXPECT_EQ(m.scanUnavailableReason(), "A virtual bus has no bit rate to find.");
  EXPECT_NE(m.report(0)->find("vcan1"), std::string::npos);

  service_->removeVirtualBus("vcan1");
  ASSERT_TRUE(ServiceRig::refreshUntil(*service_, [&] { return service_->buses().size() == 1; }));
  // The scheduler runs a poll only when fired, and the answer may need the event loop to reach the
  // model, so both are repeated until the model notices that the bus has gone.
  ASSERT_TRUE(waitUntil([&] {
    rig_.scheduler.fire(std::chrono::milliseconds(1000));
    QCoreApplication::processEvents();
    return m.isGone();
  }));
  ASSERT_TRUE(m.diagnostics().has_value()) << "the last record stays";
  EXPECT_EQ(m.diagnostics()->name, "vcan1");

  // The new virtual bus gets the free name vcan1 again. The same model, still polling for that
  // name, must pick it up without being restarted.
  service_->addVirtualBus();
  ASSERT_TRUE(waitUntil([&] {
    rig_.scheduler.fire(std::chrono::milliseconds(1000));
    QCoreApplication::processEvents();
    return !m.isGone();
  }));
  m.stop();
  EXPECT_FALSE(m.isPolling());
}

TEST_F(DiagnosticsModelTest, ScanAvailabilityFollowsLiveClientsAndFixedRates) {
  rig_.monitor->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  // The third argument makes this an adapter whose bit rate cannot be configured, the reason its
  // scan is unavailable below.
  rig_.monitor->arrive(BrokerFakes::adapterInfo("fixed7", 12, false));
  ASSERT_TRUE(ServiceRig::refreshUntil(*service_, [&] { return service_->buses().size() == 3; }));
  auto& adapter = model("cnbl0112");
  adapter.refresh();
  ASSERT_TRUE(waitUntil([&] { return adapter.diagnostics().has_value(); }));
  EXPECT_TRUE(adapter.canScan());
  EXPECT_EQ(adapter.scanUnavailableReason(), std::nullopt);

  auto& fixed = model("fixed7");
  fixed.refresh();
  ASSERT_TRUE(waitUntil([&] { return fixed.diagnostics().has_value(); }));
  EXPECT_FALSE(fixed.canScan());
  const auto reason = fixed.scanUnavailableReason();
  ASSERT_TRUE(reason.has_value());
  // rfind with position 0 can match only at the very start, so this is a test for a prefix; what
  // follows it in the reason is left open.
  EXPECT_EQ(reason->rfind("This adapter’s bit rate comes from its own configuration", 0), 0u) << *reason;

  // Copying the report puts the plain text on the clipboard.
  adapter.copyReport();
  EXPECT_NE(QGuiApplication::clipboard()->text().toStdString().find("cnbl0112"), std::string::npos);
}

TEST_F(DiagnosticsModelTest, LiveClientsAreNamedInTheReasonAndFixedRatesShowTheirRate) {
  auto& m = model("can0");
  auto d = adapterRecord();
  d.clients = {{"viewer", false}};
  // showPreview puts the record straight into the model, so no adapter has to arrive and no poll
  // has to run for these cases.
  m.showPreview(d, false, std::nullopt, false);
  EXPECT_TRUE(m.canScan()) << "a client that has not started leaves the scan available";
  EXPECT_EQ(m.scanUnavailableReason(), std::nullopt);

  const std::pair<std::vector<PellixBroker::Broker::ClientInfo>, std::string> cases[] = {
      {{{"logger", true}, {"viewer", false}}, "logger is live on this bus."},
      {{{"logger", true}, {"dash", true}}, "logger and dash is live on this bus."},
      {{{"a", true}, {"b", true}, {"c", true}}, "a, b, and c is live on this bus."},
  };
  // Clients that are open but not started are left out of the reason: in the first case viewer is
  // not named.
  for (const auto& [clients, reason] : cases) {
    d.clients = clients;
    m.showPreview(d, false, std::nullopt, false);
    EXPECT_FALSE(m.canScan());
    EXPECT_EQ(m.scanUnavailableReason(), reason);
  }

  // A live client would make the scan unavailable for its own reason, so the list is emptied
  // before the fixed rate is tested.
  d.clients.clear();
  d.bitrateIsConfigurable = false;
  d.bitTiming = CANCore::CANBitTiming(segments(80'000'000, 10, 13, 2));
  m.showPreview(d, false, std::nullopt, false);
  EXPECT_FALSE(m.canScan());
  EXPECT_EQ(m.scanUnavailableReason(), "This adapter’s bit rate comes from its own configuration; it is running 500k.");
  // The rate is still marked as not configurable, so this also checks that the reason for a remote
  // bus comes first.
  d.kind = BusDiagnostics::Kind::remote;
  m.showPreview(d, false, std::nullopt, false);
  EXPECT_EQ(m.scanUnavailableReason(), "A remote bus’s bit rate is set on its host.");
}

TEST_F(DiagnosticsModelTest, AScanRunsToItsVerdictAndAStaleScanNeverOverwritesANewerOne) {
  rig_.monitor->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  ASSERT_TRUE(ServiceRig::refreshUntil(*service_, [&] { return service_->buses().size() == 2; }));
  auto& m = model("cnbl0112");
  const auto stepUntil = [&](const std::function<bool()>& done) {
    return waitUntil([&] {
      // Time moves on only while something is sleeping on the clock. An advance made before the
      // scan has begun to wait would pass without waking it. Each try steps by 1200 ms and then
      // asks whether the goal is reached.
      if (rig_.clock.pendingSleeps() > 0) rig_.clock.advance(std::chrono::milliseconds(1200));
      return done();
    });
  };

  m.runScan();
  EXPECT_TRUE(m.isScanning());
  ASSERT_TRUE(stepUntil([&] { return !m.isScanning(); }));
  ASSERT_TRUE(m.scan().has_value());
  EXPECT_EQ(m.scan()->outcome, BitrateScan::Outcome::completed());
  EXPECT_EQ(m.scan()->attempts.size(), StatusMenuModel::rateOptions().size()) << "a silent bus: every rate tried";

  // Each scan's answer reaches the model right after a snapshot of its own.
  const auto snapshots = std::make_shared<int>(0);
  // The callback holds the counter through a shared pointer because it stays installed until
  // TearDown, after the locals of this test are gone. A captured reference would dangle if an
  // update came then.
  service_->onUpdate = [snapshots] { ++*snapshots; };

  // Stop, dismiss and start again at once: whatever the first scan reports later is dropped.
  m.dismissScan();
  m.runScan();
  // Makes sure this scan is really under way, asleep on the clock, before it is dismissed.
  // Otherwise there might be no late answer to drop.
  ASSERT_TRUE(waitUntil([&] { return rig_.clock.pendingSleeps() > 0; }));
  m.dismissScan();
  EXPECT_FALSE(m.isScanning());
  EXPECT_FALSE(m.scan().has_value());
  m.runScan();
  ASSERT_TRUE(stepUntil([&] { return !m.isScanning(); }));
  ASSERT_TRUE(m.scan().has_value());
  EXPECT_NE(m.scan()->outcome, BitrateScan::Outcome::interrupted()) << "the first scan's end is not this scan's";
  // The dismissed scan answers too; the state stays the second scan's.
  const auto second = *m.scan();
  // Two scans were started since the counter was installed, so the second snapshot means that both
  // have answered. Only then does comparing with the saved copy show that the dismissed scan
  // changed nothing.
  ASSERT_TRUE(stepUntil([&] { return *snapshots == 2; }));
  EXPECT_EQ(*m.scan(), second);
}

TEST_F(DiagnosticsModelTest, TheWindowShowsTheRecordAndTheSheetFollowsTheScan) {
  rig_.monitor->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  ASSERT_TRUE(ServiceRig::refreshUntil(*service_, [&] { return service_->buses().size() == 2; }));
  std::vector<std::string> closed;
  windows_.push_back(std::make_unique<DiagnosticsWindow>("cnbl0112", *service_,
                                                         [&](const std::string& name) { closed.push_back(name); }));
  auto& window = *windows_.back();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("cnbl0112 Diagnostics"));
  // The view counts as loading until the first record arrives, and the record is waited for only
  // after show().
  EXPECT_TRUE(window.view().isLoading());
  window.show();
  ASSERT_TRUE(waitUntil([&] { return !window.view().isLoading(); }));
  EXPECT_TRUE(window.view().scanButton()->isEnabled());
  const auto labels = window.view().content()->findChildren<QLabel*>();
  ASSERT_FALSE(labels.empty());
  // By default QLabel guesses whether a text is rich text, so a bus or app name containing tags
  // would be rendered as markup. Plain text has to be set on each label, including ones added
  // later.
  for (const auto* label : labels)
    if (!label->text().isEmpty()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }

  window.view().scanButton()->click();
  ASSERT_TRUE(waitUntil([&] { return window.view().sheet() != nullptr; }));
  ASSERT_NE(window.view().sheet()->button(Action::stop), nullptr);
  window.view().sheet()->button(Action::stop)->click();
  // Stop takes effect in the model at once, but the sheet changes its buttons later, hence the
  // wait for Done. The sheet and its buttons are fetched anew at each step and not kept, since
  // they may be replaced.
  EXPECT_FALSE(window.model().isScanning());
  ASSERT_TRUE(waitUntil([&] { return window.view().sheet()->button(Action::done) != nullptr; }));
  window.view().sheet()->button(Action::done)->click();
  EXPECT_FALSE(window.model().scan().has_value());
  ASSERT_TRUE(waitUntil([&] { return window.view().sheet() == nullptr; }));

  window.close();
  // Closing reports the bus name once through the callback, ends the polling and stores the frame
  // under "diagnostics-" followed by the bus name. The other key checks that nothing is stored for
  // a bus that had no window.
  EXPECT_EQ(closed, std::vector<std::string>{"cnbl0112"});
  EXPECT_FALSE(window.model().isPolling());
  EXPECT_TRUE(service_->settings().windowFrame("diagnostics-cnbl0112").has_value());
  EXPECT_FALSE(service_->settings().windowFrame("diagnostics-other").has_value());
}

TEST(WindowFrames, EachBusKeepsItsOwnFrameAndNamesCannotReachOtherKeys) {
  QTemporaryDir folder;
  const AppSettings settings(folder.filePath(QStringLiteral("Pellix.conf")));
  const AppSettings::WindowFrame first{QRect(10, 20, 560, 500), false}, second{QRect(-40, 0, 600, 700), true},
      third{QRect(0, 0, 1, 1), false};
  settings.storeWindowFrame("diagnostics-can0", first);
  // QSettings takes a slash in a key as the start of a group. The names with a slash must
  // therefore be stored in another form and still be found by the same name.
  settings.storeWindowFrame("diagnostics-a/b", second);
  settings.storeWindowFrame("diagnostics-../remoteBuses", third);
  // A second settings object on the same file has to read the frames back, so nothing remembered
  // by the first object can answer for it.
  const AppSettings again(folder.filePath(QStringLiteral("Pellix.conf")));
  EXPECT_EQ(again.windowFrame("diagnostics-can0"), first);
  EXPECT_EQ(again.windowFrame("diagnostics-a/b"), second);
  EXPECT_EQ(again.windowFrame("diagnostics-../remoteBuses"), third);
  EXPECT_EQ(again.windowFrame("diagnostics-a"), std::nullopt);
  EXPECT_TRUE(PellixAppTesting::readableRemoteBuses(again).empty());
  QSettings raw(folder.filePath(QStringLiteral("Pellix.conf")), QSettings::IniFormat);
  raw.beginGroup(QStringLiteral("windowFrames"));
  EXPECT_EQ(raw.childGroups(), QStringList{}) << "a slash in a bus name makes no group";
}

// A frame is stored as its normal frame and whether it is maximised; frames stored by earlier
// versions, Qt's saved geometry, are read as well, and a maximised one whose normal frame is its
// maximised one has no normal frame. What cannot be read is no frame, or a frame without what
// could not be read of it.
TEST(WindowFrames, BothStoredFormsAreRead) {
  QTemporaryDir folder;
  const AppSettings settings(folder.filePath(QStringLiteral("Pellix.conf")));
  using Frame = AppSettings::WindowFrame;
  QWidget normal;
  normal.setGeometry(100, 50, 600, 500);
  // Base64 contains neither quotes nor backslashes, so adding quotes is enough to make a valid
  // JSON string.
  const auto saved = [](const QByteArray& geometry) { return "\"" + geometry.toBase64().toStdString() + "\""; };
  // Qt's saved geometry of a normal window with these edges, as an earlier version stored it.
  const auto savedEdges = [&](const QRect& edges) {
    QByteArray geometry;
    QDataStream stream(&geometry, QIODevice::WriteOnly);
    // Fixes the format of the stream whatever Qt runs the test. QDataStream writes a QRect as its
    // left, top, right and bottom edges, so a rectangle can be stored whose edges fit in 32 bits
    // while its width or height does not. The explicit integer types below matter because their
    // sizes determine the layout.
    stream.setVersion(QDataStream::Qt_4_0);
    stream << quint32(0x1D9D0CB) << quint16(3) << quint16(0) << edges << edges << qint32(0) << quint8(0) << quint8(0)
           << qint32(1024) << edges;
    return saved(geometry);
  };
  struct Case {
    const char* name;
    std::string stored;  // the JSON text under the key
    // No value means that no frame could be read at all. A Frame whose normal frame is empty means
    // that only the maximised state was usable.
    std::optional<Frame> expected;
  };
  // The range cases turn on the inclusive edge x + width − 1. From 2147483600 a width of 600 ends
  // at 2147484199, past the largest int 2147483647, so the normal frame is dropped; from
  // 2147483048 it ends exactly on it and is kept. A zero width is dropped too. The maximised state
  // is read separately: it survives a bad normal frame, and counts as false when it is missing or
  // not a boolean.
  const Case cases[] = {
      {"this version's", R"({"normal":[232,20,560,549],"maximized":true})", Frame{QRect(232, 20, 560, 549), true}},
      {"this version's, not maximised", R"({"maximized":false,"normal":[-5,0,600,480]})", Frame{QRect(-5, 0, 600, 480), false}},
      {"an earlier version's, normal", saved(normal.saveGeometry()), Frame{QRect(100, 50, 600, 500), false}},
      // Written under openbox: maximised, with the frame it had before.
      {"an earlier version's, maximised", R"("AdnQywADAAAAAAAAAAAAAAAAA/8AAAI9AAAA6AAAABQAAAMXAAACOAAAAAACAAAABAAAAAAAAAAAEwAAA/8AAAI9")",
       Frame{QRect(232, 20, 560, 549), true}},
      // Written under icewm: maximised, with the maximised frame as the normal one.
      {"an earlier version's, maximised over its normal frame",
       R"("AdnQywADAAD////7////+wAABVoAAALqAAAAAAAAABMAAAVVAAAC5QAAAAACAAAABVYAAAAAAAAAEwAABVUAAALl")",
       Frame{std::nullopt, true}},
      {"an odd normal frame", R"({"normal":[1,2,0,4],"maximized":true})", Frame{std::nullopt, true}},
      {"a normal frame out of range", R"({"normal":[1,2,3,4294967296]})", Frame{std::nullopt, false}},
      // Past 2^63: no coordinate, whatever its bits would read as in a signed number (-100).
      {"a normal frame past the signed range", R"({"normal":[18446744073709551516,100,560,500]})",
       Frame{std::nullopt, false}},
      // Numbers in range whose frame is not: its right or bottom edge lies past the last coordinate.
      {"a right edge past the range", R"({"normal":[2147483600,100,600,480]})", Frame{std::nullopt, false}},
      {"a bottom edge past the range", R"({"normal":[100,2147483600,600,480],"maximized":true})",
       Frame{std::nullopt, true}},
      {"every number the largest", R"({"normal":[2147483647,2147483647,2147483647,2147483647]})",
       Frame{std::nullopt, false}},
      {"edges on the last coordinate", R"({"normal":[2147483048,2147483168,600,480]})",
       Frame{QRect(QPoint(2147483048, 2147483168), QPoint(INT_MAX, INT_MAX)), false}},
      {"an earlier version's, wider than the range",
       savedEdges(QRect(QPoint(-10, 0), QPoint(INT_MAX, 100))), Frame{std::nullopt, false}},
      {"an earlier version's, from the first coordinate to the last",
       savedEdges(QRect(QPoint(0, INT_MIN), QPoint(100, INT_MAX))), Frame{std::nullopt, false}},
      {"an odd maximised state", R"({"normal":[1,2,3,4],"maximized":"yes"})", Frame{QRect(1, 2, 3, 4), false}},
      {"not base64", R"("not base64!")", std::nullopt},
      {"not Qt's saved geometry", saved(QByteArray("frame")), std::nullopt},
      {"Qt's saved geometry cut short", saved(normal.saveGeometry().left(30)), std::nullopt},
      {"a number", "42", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the raw text past AppSettings, which would store only its own form. The temporary
    // QSettings is destroyed at the end of the statement and writes its changes out then, so the
    // read that follows sees them. Each case overwrites the same key.
    QSettings(settings.path(), QSettings::IniFormat)
        .setValue(AppSettings::windowFrameKey("diagnostics-can0"), QString::fromStdString(c.stored));
    EXPECT_EQ(settings.windowFrame("diagnostics-can0"), c.expected);
  }
}

/// A diagnostics window over a service whose settings file is in a folder of its own.
class DiagnosticsWindowFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { service_ = rig_.start(); }
  void TearDown() override { service_->shutDown(); }

  // Each window is for the same bus, so a later one finds the frame stored by an earlier one. The
  // caller owns the window and must let it go before TearDown shuts the service down.
  std::unique_ptr<DiagnosticsWindow> open() {
    auto window = std::make_unique<DiagnosticsWindow>("vcan0", *service_, [](const std::string&) {});
    window->show();
    return window;
  }
  std::optional<AppSettings::WindowFrame> stored() const { return service_->settings().windowFrame("diagnostics-vcan0"); }

  ServiceRig rig_;
  std::unique_ptr<BrokerService> service_;
};

// A window closed maximised is stored with the frame it had before it was maximised, comes back
// maximised, and made normal takes that frame again.
TEST_F(DiagnosticsWindowFrameTest, AMaximisedWindowKeepsItsNormalFrameApart) {
  const QRect normal(120, 30, 580, 480);
  {
    auto window = open();
    window->setGeometry(normal);
    window->showMaximized();
    // The window manager may report the new state and the new size separately, so both are waited
    // for. Closing in between would not test a window that is fully maximised.
    ASSERT_TRUE(waitUntil([&] { return window->isMaximized() && window->geometry() != normal; }));
    window->close();
  }
  EXPECT_EQ(stored(), (AppSettings::WindowFrame{normal, true}));

  auto window = open();
  // No wait is needed: the state is already set when show() returns. The way back to normal goes
  // through the window manager and is waited for.
  EXPECT_TRUE(window->isMaximized());
  window->showNormal();
  EXPECT_TRUE(waitUntil([&] { return !window->isMaximized() && window->geometry() == normal; }))
      << frameText(window->geometry());
  window->close();
  EXPECT_EQ(stored(), (AppSettings::WindowFrame{normal, false}));
}

// Some window managers (icewm) give a window they maximise the whole available area before they
// tell it is maximised, and make it normal again at that size: the window takes its own frame.
TEST_F(DiagnosticsWindowFrameTest, AWindowSizedToTheWholeAreaAsItIsMaximisedGoesBackToItsOwnFrame) {
  const QRect normal(120, 30, 580, 480);
  auto window = open();
  window->setGeometry(normal);
  // The window must really have had its own frame before it is given the whole area, or there
  // would be no earlier frame to return to.
  ASSERT_TRUE(waitUntil([&] { return window->geometry() == normal; }));
  const QRect area = window->screen()->availableGeometry();
  const QMargins margins = window->windowHandle()->frameMargins();
  // setGeometry takes the area inside the window frame, while frameGeometry includes the frame.
  // Taking the margins off makes the outer frame fill the area: with margins of 1 left, right and
  // below and 20 above, an area of 1024 × 768 leaves 1022 × 747.
  window->setGeometry(area.marginsRemoved(margins));
  ASSERT_TRUE(waitUntil([&] { return window->frameGeometry() == area; }));
  window->showMaximized();
  ASSERT_TRUE(waitUntil([&] { return window->isMaximized(); }));

  window->showNormal();
  EXPECT_TRUE(waitUntil([&] { return !window->isMaximized() && window->geometry() == normal; }))
      << frameText(window->geometry());
  window->showMaximized();
  ASSERT_TRUE(waitUntil([&] { return window->isMaximized(); }));
  window->close();
  // After the second maximising the stored frame must again be the window's own and not the one
  // that filled the area.
  EXPECT_EQ(stored(), (AppSettings::WindowFrame{normal, true}));
}

// A window stored maximised without a normal frame (as earlier versions could store it) is made
// normal at a new window's place and size.
TEST_F(DiagnosticsWindowFrameTest, AMaximisedWindowWithoutANormalFrameIsMadeNormalAsANewWindow) {
  // Taken while no frame is stored yet, so this is where a new window is placed. The next line
  // then sets the key to a maximised state without a normal frame.
  const QRect fresh = open()->geometry();
  service_->settings().storeWindowFrame("diagnostics-vcan0", {std::nullopt, true});
  auto window = open();
  EXPECT_TRUE(window->isMaximized());
  window->showNormal();
  EXPECT_TRUE(waitUntil([&] { return !window->isMaximized() && window->geometry() == fresh; }))
      << frameText(window->geometry()) << ", a new window's frame " << frameText(fresh);
}

/// The window over a service whose settings file cannot be written: its folder is a file.
class DiagnosticsWindowUnwritableFrameTest : public DiagnosticsWindowFrameTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which starts the service on the settings file that this
    // makes unwritable.
    ASSERT_TRUE(rig_.blockSettings());
    DiagnosticsWindowFrameTest::SetUp();
  }
};

// A frame that cannot be stored says so, as every other change that cannot be kept does.
TEST_F(DiagnosticsWindowUnwritableFrameTest, AFrameThatCannotBeStoredShowsWhy) {
  ASSERT_FALSE(service_->settingsProblem().has_value());
  // The window lives until the end of this statement, so it is closed, and storing its frame
  // attempted, before the problem is checked. The check above shows that starting the service
  // alone reports none.
  open()->close();
  EXPECT_EQ(service_->settingsProblem(), rig_.blockedSettingsProblem());
}

}  // namespace
}  // namespace PellixApp
