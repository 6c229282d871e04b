/*
 * Pins the exact wording, text roles and symbols that BusRows yields for bus rows and notices,
 * working on plain values with no shared state between tests. Rates and lists of strings go in
 * directly, while the title tests start from an adapter, virtual or remote record and change just
 * the fields under test. A title is a sequence of styled runs, so it is checked in two ways:
 * plainText gives the whole wording, and textOf or hasRole shows which part carries a given role.
 * Expected strings include separators and line breaks, so a change of layout fails here as much as
 * a change of words.
 */
#include <gtest/gtest.h>

#include "BusInfoSamples.h"
#include "PellixApp/BusRows.h"

namespace PellixApp {
namespace {

using PellixAppTesting::virtualBus;
using PellixBroker::Broker;
using Severity = PellixProtocol::BusHealth::Severity;

// Fields not set here keep BusInfo's defaults, and the expected titles depend on them: "0 open"
// and "0 live" come from untouched client counts.
Broker::BusInfo adapter(std::string name = "can0") {
  Broker::BusInfo bus;
  bus.handle = 1;
  bus.name = std::move(name);
  bus.model = "Larkmoor USB";
  return bus;
}

// The transport goes only into the summary, and reachability is left unset; the caution test needs
// both, since its wording depends on the transport and on the bus not having been reached.
Broker::BusInfo remoteBus(PellixProtocol::RemoteBusSummary::Transport transport) {
  Broker::BusInfo bus;
  bus.handle = Broker::remoteHandleBase;
  bus.name = "bench";
  bus.isRemote = true;
  bus.bitrateIsConfigurable = false;
  bus.peer = "10.0.0.7:20000";
  bus.remote = PellixProtocol::RemoteBusSummary{"bench", "10.0.0.7", 20000, transport, 0};
  return bus;
}

/// The runs of a given role, joined.
std::string textOf(const StyledText& title, TextRole role) {
  // Runs are joined with nothing between them, so a line break in the result was part of a run's
  // own text. This is why expected values below begin with a newline or blanks.
  std::string text;
  for (const auto& run : title)
    if (run.role == role) text += run.text;
  return text;
}

bool hasRole(const StyledText& title, TextRole role) {
  return std::any_of(title.begin(), title.end(), [&](const TextRun& run) { return run.role == role; });
}

// A rate in whole millions takes "M", and others are given in thousands: 1'500'000 becomes
// "1500k", not "1.5M". Three decimals appear only when the thousands don't come out even, so
// 83'333 gives "83.333k" and 800 gives "0.800k".
TEST(BusRowsLabels, RateLabels) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {1'000'000, "1M"}, {2'000'000, "2M"}, {1'500'000, "1500k"}, {500'000, "500k"},
      {83'333, "83.333k"}, {800, "0.800k"}, {0, "0k"},        {5'000, "5k"},
  };
  for (const auto& [rate, label] : cases) EXPECT_EQ(BusRows::rateLabel(rate), label) << rate;
}

// The unit is chosen before rounding: 999.6 is below 1000, so it stays in plain frames and rounds
// to "1000 f/s", while 1000 itself becomes "1.0k f/s".
TEST(BusRowsLabels, FrameRateLabelsSwitchToThousandsAtOneThousand) {
  const std::pair<double, std::string> cases[] = {
      {312, "312 f/s"}, {999.6, "1000 f/s"}, {1000, "1.0k f/s"}, {2300, "2.3k f/s"}, {0, "0 f/s"},
  };
  for (const auto& [fps, label] : cases) EXPECT_EQ(BusRows::fpsLabel(fps), label) << fps;
}

TEST(BusRowsLabels, ActivityShowsTheLoadOnlyWhenKnown) {
  auto bus = adapter();
  bus.framesPerSecond = 312;
  EXPECT_EQ(BusRows::activityText(bus), "312 f/s");
  // The load is rounded to a whole percent, 42.4 to 42; until it is set, its separator is left out
  // too.
  bus.busLoadPercent = 42.4;
  EXPECT_EQ(BusRows::activityText(bus), "312 f/s \u00B7 42%");
}

TEST(BusRowsPacking, GreedyLinesOfAtMost52Characters) {
  const std::string a(25, 'a');
  const std::string b(24, 'b');  // 25 + 3 + 24 = 52: still one line
  const std::string c(25, 'c');  // 25 + 3 + 25 = 53: a new line
  EXPECT_EQ(BusRows::joinIntoLines({a, b}, " \u00B7 "), a + " \u00B7 " + b);
  EXPECT_EQ(BusRows::joinIntoLines({a, c}, " \u00B7 "), a + "\n" + c);
  // A break replaces the separator, so no line ends or starts with a dangling dot.
  EXPECT_EQ(BusRows::joinIntoLines({a, b, c}, " \u00B7 "), a + " \u00B7 " + b + "\n" + c);
  // A part longer than a line stands alone and is not cut.
  const std::string long60(60, 'x');
  EXPECT_EQ(BusRows::joinIntoLines({"ab", long60, "cd"}, " "), "ab\n" + long60 + "\ncd");
  EXPECT_EQ(BusRows::joinIntoLines({}, " "), "");
  // Characters are counted, not bytes: 17 three-byte characters plus a blank and 34 more fit.
  const std::string wide = [] {
    std::string text;
    for (int i = 0; i < 17; ++i) text += "\u00B7";
    return text;
  }();
  // The joined text is 17 + 1 + 34 = 52 characters but 51 + 1 + 34 = 86 bytes, so counting bytes
  // would break the line.
  EXPECT_EQ(BusRows::joinIntoLines({wide, std::string(34, 'y')}, " "), wide + " " + std::string(34, 'y'));
}

TEST(BusRowsPacking, WrappingDropsEmptyPieces) {
  EXPECT_EQ(BusRows::wrapped("  two   words "), "two words");
  std::string sentence;
  // Ten words of 5 characters, two of 6 and 11 blanks make 73 characters, so at least one break is
  // due. The first line can hold word0 to word7, 8 * 5 + 7 = 47; word8 would make it 53.
  for (int i = 0; i < 12; ++i) sentence += "word" + std::to_string(i) + " ";
  const std::string result = BusRows::wrapped(sentence);
  for (std::size_t start = 0; start < result.size();) {
    const auto end = result.find('\n', start);
    const auto line = result.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // size() counts bytes, which equals characters here because the words are ASCII.
    EXPECT_LE(line.size(), 52u) << line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_NE(result.find('\n'), std::string::npos);
}

// An open client alone gives no dot; one that has started does. Passiveness changes the dot's role
// but not its glyph, and the two blanks before it belong to the same run.
TEST(BusRowsTitle, ActivityDotFollowsStartedClientsAndPassiveness) {
  auto bus = virtualBus();
  bus.subscriberCount = 2;
  EXPECT_FALSE(hasRole(BusRows::rowTitle(bus, false), TextRole::dotActive)) << "clients that have not started";
  bus.startedCount = 1;
  bus.framesPerSecond = 12;
  auto title = BusRows::rowTitle(bus, false);
  EXPECT_EQ(textOf(title, TextRole::dotActive), "  \u25CF");
  EXPECT_EQ(plainText(title), "vcan0  \u25CF 12 f/s\n2 open \u00B7 1 live");
  bus.passive = true;
  title = BusRows::rowTitle(bus, false);
  EXPECT_FALSE(hasRole(title, TextRole::dotActive));
  EXPECT_EQ(textOf(title, TextRole::dotPassive), "  \u25CF");
}

TEST(BusRowsTitle, DetailPartsInOrder) {
  auto listenOnly = adapter();
  listenOnly.mode = CANCore::CANMode::listenOnly;
  listenOnly.bitsPerSecond = 250'000;
  listenOnly.subscriberCount = 1;
  EXPECT_EQ(plainText(BusRows::rowTitle(listenOnly, false)), "can0\n250k \u00B7 read-only \u00B7 1 open \u00B7 0 live");

  // With a bit rate that can't be configured, the rate part comes from programmedBitsPerSecond and
  // is left out while that is unset, rather than shown as "0k".
  auto fixedRate = adapter();
  fixedRate.bitrateIsConfigurable = false;
  EXPECT_EQ(plainText(BusRows::rowTitle(fixedRate, false)), "can0\n0 open \u00B7 0 live");
  fixedRate.programmedBitsPerSecond = 1'000'000;
  EXPECT_EQ(plainText(BusRows::rowTitle(fixedRate, false)), "can0\n1M \u00B7 0 open \u00B7 0 live");

  const auto remote = remoteBus(PellixProtocol::RemoteBusSummary::Transport::tcp);
  EXPECT_EQ(plainText(BusRows::rowTitle(remote, false)), "bench\n10.0.0.7:20000 \u00B7 0 open \u00B7 0 live");
}

// The severity picks both whether the summary is shown and its role. An info summary stays out of
// the row altogether.
TEST(BusRowsTitle, HealthSummaryOnlyForWarningsAndErrors) {
  auto bus = adapter();
  bus.health = {Severity::info, "Quiet bus"};
  EXPECT_EQ(plainText(BusRows::rowTitle(bus, false)).find("Quiet bus"), std::string::npos);
  bus.health = {Severity::warning, "Error frames seen"};
  EXPECT_EQ(textOf(BusRows::rowTitle(bus, false), TextRole::warningProse), "\nError frames seen");
  bus.health = {Severity::error, "Bus off"};
  EXPECT_EQ(textOf(BusRows::rowTitle(bus, false), TextRole::errorProse), "\nBus off");
}

TEST(BusRowsTitle, DetailedRowAddsModelClientsAndReasons) {
  auto bus = remoteBus(PellixProtocol::RemoteBusSummary::Transport::udp);
  bus.model = "cannelloni";
  bus.subscriberCount = 2;
  bus.clients = {{"logger", false}, {"<b>dash</b>", true}};
  bus.reachability = PellixBroker::RemoteReachability::unreachable("No route to host");
  bus.lastLinkLoss = PellixProtocol::LinkLossRecord{3, 0, "timed out"};

  const auto plain = plainText(BusRows::rowTitle(bus, false));
  // The same record is rendered both ways, so these absences show that the detailed flag, not
  // missing data, keeps the texts out.
  for (const auto* hidden : {"cannelloni", "logger", "No route to host", "Last dropped"})
    EXPECT_EQ(plain.find(hidden), std::string::npos) << hidden;

  const auto detailed = BusRows::rowTitle(bus, true);
  const auto text = plainText(detailed);
  EXPECT_NE(text.find("cannelloni \u00B7 10.0.0.7:20000"), std::string::npos) << text;
  // Client names are data: they appear exactly as sent, never read as markup.
  EXPECT_NE(text.find("\nlogger \u00B7 <b>dash</b>"), std::string::npos) << text;
  EXPECT_EQ(textOf(detailed, TextRole::errorProse), "\nNo route to host");
  std::string lossLine = textOf(detailed, TextRole::secondary);
  // The loss line may be wrapped, and a break could fall inside a phrase searched for below.
  // Turning breaks into blanks makes the search independent of where the line was split.
  std::replace(lossLine.begin(), lossLine.end(), '\n', ' ');
  EXPECT_NE(lossLine.find("Last dropped "), std::string::npos) << text;
  EXPECT_NE(lossLine.find(" (3 in total): timed out"), std::string::npos) << text;
}

// The explanation needs a remote summary, no known reachability and no health warning; each later
// case takes away one of these and expects nothing. In the title it appears only in the detailed
// row.
TEST(BusRowsTitle, CautionExplanationOnlyForAQuietRemoteBus) {
  auto tcp = remoteBus(PellixProtocol::RemoteBusSummary::Transport::tcp);
  EXPECT_EQ(BusRows::cautionExplanation(tcp), "Not contacted yet");
  EXPECT_EQ(textOf(BusRows::rowTitle(tcp, true), TextRole::warningProse), "\nNot contacted yet");
  EXPECT_FALSE(hasRole(BusRows::rowTitle(tcp, false), TextRole::warningProse));

  auto udp = remoteBus(PellixProtocol::RemoteBusSummary::Transport::udp);
  EXPECT_EQ(BusRows::cautionExplanation(udp), "No bus activity; status unknown");

  auto warned = tcp;
  warned.health = {Severity::warning, "Link lost twice"};
  EXPECT_EQ(BusRows::cautionExplanation(warned), std::nullopt);

  auto reachable = tcp;
  reachable.reachability = PellixBroker::RemoteReachability::reachable();
  EXPECT_EQ(BusRows::cautionExplanation(reachable), std::nullopt);

  auto noSummary = tcp;
  noSummary.remote.reset();
  EXPECT_EQ(BusRows::cautionExplanation(noSummary), std::nullopt);
}

// The kind of bus picks the symbol and its state picks the tint, so each case checks a different
// pair.
TEST(BusRowsSymbols, KindSymbolInItsTint) {
  auto idle = adapter();
  EXPECT_EQ(BusRows::icon(idle), (MenuSymbol{"cable.connector", {SymbolColor::Kind::tint, PellixUI::BusTint::idle}}));
  auto live = virtualBus();
  live.startedCount = 1;
  EXPECT_EQ(BusRows::icon(live),
            (MenuSymbol{"app.connected.to.app.below.fill", {SymbolColor::Kind::tint, PellixUI::BusTint::active}}));
  auto remote = remoteBus(PellixProtocol::RemoteBusSummary::Transport::tcp);
  remote.unreachable = "refused";
  EXPECT_EQ(BusRows::icon(remote), (MenuSymbol{"network", {SymbolColor::Kind::tint, PellixUI::BusTint::fault}}));
}

TEST(BusRowsSymbols, NoticesCarryATriangleUnlessPlain) {
  EXPECT_EQ(BusRows::noticeSymbol(NoticeLevel::plain), std::nullopt);
  EXPECT_EQ(BusRows::noticeSymbol(NoticeLevel::error)->color.kind, SymbolColor::Kind::red);
  EXPECT_EQ(BusRows::noticeSymbol(NoticeLevel::warning)->color.kind, SymbolColor::Kind::orange);
  // The title is a single run in the level's role, and its text is wrapped like other prose, which
  // reduces the double blank to one.
  EXPECT_EQ(BusRows::noticeTitle({"a  b", NoticeLevel::warning}), (StyledText{{"a b", TextRole::warningProse}}));
}

}  // namespace
}  // namespace PellixApp
