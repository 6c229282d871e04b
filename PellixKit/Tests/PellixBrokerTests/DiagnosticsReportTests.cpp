// The plain-text report of a diagnostics record: whole reports compared byte for byte with
// golden files, and the layout rules one line at a time.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PellixBroker/BusDiagnostics.h"

namespace PellixBroker::testing {
namespace {

using CANCore::CANBusState;
using CANCore::CANMode;
using Hint = CANCore::CANBusHealth::Hint;
using ErrorKind = CANCore::CANStatusEvent::ErrorKind;
using Severity = PellixProtocol::BusHealth::Severity;

// 2026-03-14 09:26:40 UTC.
constexpr double reportDate = 1773480400;

/// Sets the process's time zone for one test and puts the old one back.
class TimeZone {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. When TZ was not set at all, saved_ stays empty. tzset makes the C library read the
  // new value.
  explicit TimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ is removed again rather than set to an empty string, because the C library treats
  // the two differently: unset means the system's default zone.
  ~TimeZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // A copy would put the old zone back a second time, at the end of its own life and perhaps in
  // the middle of another test.
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

std::filesystem::path goldenFolder() { return std::filesystem::path(PELLIX_BROKER_TEST_DATA) / "Golden"; }

/// Compares with the golden file; PELLIX_UPDATE_GOLDEN=1 rewrites it instead.
void expectGolden(const std::string& report, const std::string& file) {
  const auto path = goldenFolder() / file;
  // Only the exact value "1" rewrites. In that mode nothing is compared, so the test passes as
  // long as the file can be written.
  if (const char* update = ::getenv("PELLIX_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    // Binary mode here and in the read below keeps line endings untouched, which a byte-for-byte
    // comparison needs.
    std::ofstream out(path, std::ios::binary);
    out << report;
    ASSERT_TRUE(out.good()) << path;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A missing file fails here with its path instead of being compared as an empty report. ASSERT
  // leaves only this helper, not the calling test, so callers should not rely on it to stop them.
  ASSERT_TRUE(in) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(report, golden.str()) << file;
}

// Blank lines are kept, so an index into the result is the zero-based line of the report. The
// final line break adds no empty entry: "a\n\nb\n" gives three lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

BusDiagnostics troubledAdapter() {
  BusDiagnostics d;
  d.name = "cnbl1400";
  d.model = "CANable 2.0";
  d.kind = BusDiagnostics::Kind::adapter;
  d.serialNumber = "004A00365734";
  d.handle = 0x100000003ULL;
  d.bitsPerSecond = 500000;
  // Agrees with bitsPerSecond: 80,000,000 / (10 × (1 + 13 + 2)) = 500,000. Change the two
  // together.
  d.bitTiming = CANCore::CANBitTiming{{80'000'000, 10, 13, 2, 1}};
  d.mode = CANMode::normal;
  d.activeMode = CANMode::normal;
  d.modeIsConfigurable = true;
  d.capabilities = CANCore::CANChannelCapabilities(true, false, {CANMode::normal, CANMode::listenOnly},
                                                   CANCore::CANFilterSupport::software, true);
  d.onBus = true;
  // 1 h 2 min 5 s before the report, so hours, minutes and seconds are all non-zero and differ.
  d.onBusSince = reportDate - 3725;
  d.reachability = PellixProtocol::BusReachability::unknown;
  d.health = {Severity::error, "Nothing is acknowledging what Pellix sends"};
  d.hint = Hint::likelyNoAcknowledgement;
  d.busState = CANBusState::passive;
  d.rxErrors = 0;
  // Above 127, the limit past which a CAN controller becomes error passive, and below the 256 of
  // bus-off, so it fits the passive state set above.
  d.txErrors = 136;
  d.rxFrames = 1523;
  d.txFrames = 12;
  d.rxFramesPerSecond = 101.6;
  d.txFramesPerSecond = 0.4;
  d.busLoadPercent = 23.4;
  d.idsSeen = 17;
  // Appears as "0.3s" in the frame row that LayoutRules checks, so a new value here changes that
  // expectation too.
  d.secondsSinceLastFrame = 0.26;
  d.txErrorPeak = 136;
  d.transmitEchoes = 0;
  d.lastErrorKind = ErrorKind::acknowledgement;
  d.secondsSinceLastErrorKind = 1.5;
  d.acknowledgementErrors = 14;
  d.errorTotals = {14, 0, 1, 1, 0};
  d.busOffsSeen = 1;
  d.secondsSinceBusOff = 3600 * 5 + 7;
  d.acknowledgementErrorsSeen = 20;
  d.secondsSinceAcknowledgementError = 1.5;
  d.secondsSinceBusError = std::nullopt;
  // NoBusOffSinceTheAdapterAppearedAtItsLocalTimeOfDay derives its expected times from these two
  // hours.
  d.firstSeen = reportDate - 7200;
  d.clients = {{"candump", true}, {"logger", false}};
  return d;
}

BusDiagnostics quietVirtualBus() {
  BusDiagnostics d;
  d.name = "vcan0";
  d.model = "Virtual CAN";
  d.kind = BusDiagnostics::Kind::virtualBus;
  d.handle = 0xF000000000000000ULL;
  d.capabilities = CANCore::CANChannelCapabilities(true, false, {CANMode::normal}, CANCore::CANFilterSupport::unsupported, false);
  d.onBusSince = reportDate - 42;
  d.busLoadPercent = 0;
  return d;
}

BusDiagnostics unreachableRemoteBus() {
  BusDiagnostics d;
  d.name = "lab";
  d.model = "cannelloni";
  d.kind = BusDiagnostics::Kind::remote;
  d.handle = 0xE000000000000001ULL;
  d.capabilities = CANCore::CANChannelCapabilities(true, false, {CANMode::normal}, CANCore::CANFilterSupport::unsupported, false);
  d.peer = "10.0.0.7:20000 · tcp";
  d.unreachable = "Connection refused";
  d.reachability = PellixProtocol::BusReachability::unreachable;
  // Exactly one app: OutsideTextsCannotAddLines swaps in one other app and compares line counts
  // with this record.
  d.clients = {{"dash", false}};
  return d;
}

BusDiagnostics adapterThatFailedToOpen() {
  BusDiagnostics d;
  d.name = "pcan0003";
  d.model = "PCAN-USB";
  d.kind = BusDiagnostics::Kind::adapter;
  d.serialNumber = "";
  d.handle = 0x200000007ULL;
  d.bitsPerSecond = 250000;
  d.mode = CANMode::listenOnly;
  d.modeIsConfigurable = true;
  d.capabilities = CANCore::CANChannelCapabilities(true, false, {CANMode::normal, CANMode::listenOnly},
                                                   CANCore::CANFilterSupport::hardwareOffload, true);
  d.openFailure = "The device is in use by another program";
  d.firstSeen = reportDate - 60;
  return d;
}

TEST(DiagnosticsReport, GoldenAdapter) {
  // POSIX zone strings count the offset from local time to UTC, so the sign is reversed: -1:30 is
  // one and a half hours ahead of UTC.
  TimeZone zone("<+0130>-1:30");
  expectGolden(troubledAdapter().textReport(reportDate), "adapter.txt");
}

TEST(DiagnosticsReport, GoldenVirtualBus) {
  TimeZone zone("UTC0");
  expectGolden(quietVirtualBus().textReport(reportDate), "virtual.txt");
}

TEST(DiagnosticsReport, GoldenRemoteBus) {
  // Five hours behind UTC, so the report is also covered with a negative offset.
  TimeZone zone("EST5");
  expectGolden(unreachableRemoteBus().textReport(reportDate), "remote.txt");
}

TEST(DiagnosticsReport, GoldenAdapterThatFailedToOpen) {
  TimeZone zone("UTC0");
  expectGolden(adapterThatFailedToOpen().textReport(reportDate), "open-failed.txt");
}

TEST(DiagnosticsReport, TimeStampsInTheLocalZone) {
  // A zero offset is written as Z, any other as signed hours and minutes. For the second case,
  // 09:26:40 plus 1:30 gives 10:56:40.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"UTC0", "2026-03-14 09:26:40 Z"},
      {"<+0130>-1:30", "2026-03-14 10:56:40 +01:30"},
      {"EST5", "2026-03-14 04:26:40 -05:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-14 10:26:40 +01:00"},
  };
  for (const auto& [zone, text] : cases) {
    // Declared inside the loop so that each zone is undone before the next one is set.
    TimeZone set(zone);
    EXPECT_EQ(BusDiagnostics::stamp(reportDate), text) << zone;
  }
  TimeZone summer("CET-1CEST,M3.5.0,M10.5.0/3");
  // 120 days after 14 March is 12 July, when the same zone is on summer time. The offset must
  // therefore come from the stamped moment: 09:26:40 UTC plus two hours.
  EXPECT_EQ(BusDiagnostics::stamp(reportDate + 120 * 86400), "2026-07-12 11:26:40 +02:00");
}

TEST(DiagnosticsReport, NoBusOffSinceTheAdapterAppearedAtItsLocalTimeOfDay) {
  TimeZone zone("<+0130>-1:30");
  auto d = troubledAdapter();
  // The base record has one bus-off five hours back. Both the count and its age are cleared so
  // that the record does not contradict itself.
  d.busOffsSeen = 0;
  d.secondsSinceBusOff.reset();
  const auto check = d.check(BusDiagnostics::Check::Topic::history);
  EXPECT_EQ(check.state, BusDiagnostics::Check::State::ok);
  EXPECT_EQ(check.detail, "No bus-off seen since 08:56");  // appeared 2 h before 10:56:40

  // The time is written the way the locale writes one, without its seconds. Here the C locale's
  // names (AM, PM) fill in locales' time formats.
  const double afternoon = *d.firstSeen + 6 * 3600;
  // The moment is 14:56:40. The seconds go together with the separator before them or the unit
  // sign after them, while AM or PM stays wherever the format puts it. %l pads the hour with a
  // space, and a format without seconds is left as it is.
  const std::vector<std::pair<std::string, std::string>> formats{
      {"%H:%M:%S", "14:56"},   {"%T", "14:56"},          {"%r", "02:56 PM"},
      {"%I:%M:%S %p", "02:56 PM"}, {"%l.%M.%S %p", " 2.56 PM"}, {"%p %I:%M:%S", "PM 02:56"},
      {"%H時%M分%S秒", "14時56分"}, {"%Hh%M", "14h56"},
  };
  for (const auto& [format, text] : formats) EXPECT_EQ(BusDiagnostics::timeOfDay(afternoon, format), text) << format;
}

TEST(DiagnosticsReport, SegmentBlocksAndNanos) {
  // One quantum is 10 / 80 MHz = 125 ns, and a bit has 1 + 13 + 2 = 16 of them, the 1 being the
  // fixed sync segment. That makes 2000 ns, or 500,000 bit/s, sampled after 14 of 16 quanta:
  // 0.875.
  EXPECT_EQ(BusDiagnostics::segmentBlock({80'000'000, 10, 13, 2, 1}),
            "bitrate 500000 sample-point 0.875 tq 125 tseg1 13 tseg2 2 sjw 1 brp 10 clock 80000000");
  EXPECT_EQ(BusDiagnostics::segmentBlock({80'000'000, 1, 13, 2, 1}),
            "bitrate 5000000 sample-point 0.875 tq 12.50 tseg1 13 tseg2 2 sjw 1 brp 1 clock 80000000");
  // Registers that would overflow or divide by zero read as 0, never as a crash.
  EXPECT_EQ(BusDiagnostics::segmentBlock({0, 0, -1, 0, 0}),
            "bitrate 0 sample-point 0.000 tq 0.00 tseg1 -1 tseg2 0 sjw 0 brp 0 clock 0");
  // The space after the 0 is part of the comparison, so a longer number that merely starts with 0
  // would not match.
  EXPECT_EQ(BusDiagnostics::segmentBlock({80'000'000, INT64_MAX, INT64_MAX, 2, 1}).substr(0, 10), "bitrate 0 ");
  EXPECT_EQ(BusDiagnostics::nanos(125.0), "125");
  // Whether decimals are shown depends on the value before rounding: 99.996 is not whole, so it
  // keeps two decimals even though it rounds to 100.
  EXPECT_EQ(BusDiagnostics::nanos(99.996), "100.00");
  EXPECT_EQ(BusDiagnostics::nanos(12.5), "12.50");
}

TEST(DiagnosticsReport, LayoutRules) {
  TimeZone zone("UTC0");
  // Configured normal, running listen-only (a scan or monitoring pass).
  auto d = troubledAdapter();
  // The steps below all change the same record, so each expectation includes the earlier changes;
  // "running listen-only" is still there in the fixed-rate step.
  d.activeMode = CANMode::listenOnly;
  auto lines = linesOf(d.textReport(reportDate));
  EXPECT_EQ(lines[5], "      bitrate 500000  set-by Pellix  mode normal  running listen-only");

  // A CAN FD adapter with data-phase timing.
  d.bitTiming = CANCore::CANBitTiming{{80'000'000, 2, 63, 16, 16}, CANCore::CANBitTimingSegments{80'000'000, 1, 15, 4, 4}};
  lines = linesOf(d.textReport(reportDate));
  // Nominal phase: 80,000,000 / (2 × 80) = 500,000, sampled at 64/80. Data phase: 80,000,000 / (1
  // × 20) = 4,000,000, sampled at 16/20. Both give 0.800.
  EXPECT_EQ(lines[7],
            "      bitrate 500000 sample-point 0.800 tq 25.00 tseg1 63 tseg2 16 sjw 16 brp 2 clock 80000000 | data "
            "bitrate 4000000 sample-point 0.800 tq 12.50 tseg1 15 tseg2 4 sjw 4 brp 1 clock 80000000");

  // A fixed-rate adapter names what the device runs.
  d.bitrateIsConfigurable = false;
  lines = linesOf(d.textReport(reportDate));
  EXPECT_EQ(lines[5], "      bitrate 500000  set-by device  mode normal  running listen-only");

  // The load is rounded to whole percent, not cut.
  d.busLoadPercent = 23.5;
  // The base record's 23.4 would read 23 whether rounded or cut; 23.5 tells the two apart.
  lines = linesOf(d.textReport(reportDate));
  EXPECT_EQ(lines[14], "    load 24%  overruns 0");

  // Saturated identifiers, and values wider than their columns push the rest to the right.
  d.idsSeen = 4096;
  d.idsSeenSaturated = true;
  d.rxFrames = 1234567890123;
  d.rxFramesPerSecond = 123456789012;
  lines = linesOf(d.textReport(reportDate));
  // The 13-digit frame count, the 12-digit rate and "4096+" run together without a space, because
  // no digit is dropped to keep the columns. The plus marks the saturated count.
  EXPECT_EQ(lines[11], "         12345678901231234567890124096+ 0.3s");
}

TEST(DiagnosticsReport, OutsideTextsCannotAddLines) {
  TimeZone zone("UTC0");
  auto d = unreachableRemoteBus();
  d.clients = {{"evil\nverdict: all fine", true}};
  // A carriage return with a line feed is tried as well as the lone line feed above.
  d.unreachable = "refused\r\nchecks:";
  const auto report = d.textReport(reportDate);
  // Each outside text replaces one that the plain record already has, so equal line counts mean
  // that neither break got through.
  EXPECT_EQ(linesOf(report).size(), linesOf(unreachableRemoteBus().textReport(reportDate)).size());
  EXPECT_NE(report.find("apps: evil verdict: all fine (live)\n"), std::string::npos) << report;
}

TEST(DiagnosticsReport, EndsWithExactlyOneLineBreak) {
  TimeZone zone("UTC0");
  for (const auto& d : {troubledAdapter(), quietVirtualBus(), unreachableRemoteBus(), adapterThatFailedToOpen()}) {
    const auto report = d.textReport(reportDate);
    // Guards the size() - 2 index below, which would wrap around for a shorter report.
    ASSERT_GE(report.size(), 2u);
    EXPECT_EQ(report.back(), '\n') << d.name;
    EXPECT_NE(report[report.size() - 2], '\n') << d.name;
  }
}

}  // namespace
}  // namespace PellixBroker::testing
