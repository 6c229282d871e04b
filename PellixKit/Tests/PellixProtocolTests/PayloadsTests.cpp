// The payload types: raw values, ordering, equality, shared timestamps and the link-loss text.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "PellixProtocol/Payloads.h"

using namespace PellixProtocol;
using namespace CANCore;

// Checks the payload types at their edges: raw integers one past the last enumerator, equality
// that hangs on a single optional field, the shared timestamp reached through the event variant,
// and the link-loss text on the same day and on later ones. Each test builds its own values, so
// none depends on another having run. The two text tests go through local time, turning calendar
// fields into seconds with mktime before asking for the text.
TEST(Payloads, RawValuesOutsideTheRangeGiveNoValue) {
  EXPECT_EQ(RemoteBusSummary::transportFromRaw(1), RemoteBusSummary::Transport::tcp);
  EXPECT_EQ(RemoteBusSummary::transportFromRaw(2), std::nullopt);
  EXPECT_EQ(busReachabilityFromRaw(2), BusReachability::unreachable);
  EXPECT_EQ(busReachabilityFromRaw(3), std::nullopt);
  EXPECT_EQ(BusHealth::severityFromRaw(3), BusHealth::Severity::error);
  EXPECT_EQ(BusHealth::severityFromRaw(4), std::nullopt);
  EXPECT_EQ(RemoteBusSummary::defaultPort, 20000);
}

TEST(Payloads, SeveritiesAreOrderedAndHealthCompares) {
  using S = BusHealth::Severity;
  EXPECT_LT(S::warning, S::error);
  EXPECT_LT(S::ok, S::info);
  EXPECT_EQ(std::max(S::info, S::warning), S::warning);
  // The extra parentheses keep the macro from splitting the braced value at its comma.
  EXPECT_EQ(BusHealth::ok(), (BusHealth{S::ok, std::nullopt}));
  EXPECT_NE(BusHealth::ok(), (BusHealth{S::ok, "fine"}));
}

TEST(Payloads, RowsDifferingOnlyInTheirLinkLossDiffer) {
  BusStatus a{1, "r", true, CANMode::normal, std::nullopt, BusReachability::reachable, std::nullopt};
  BusStatus b = a;
  // The copy differs from the first row in this field alone, so the check fails if equality leaves
  // it out.
  b.lastLinkLoss = LinkLossRecord{1, 0, "x"};
  EXPECT_NE(a, b);
}

TEST(Payloads, SharedTimestampOfAnEvent) {
  CANStatusEvent status;
  status.timestamp = 11;
  CANEvent event = status;
  EXPECT_EQ(sharedTimestamp(event), std::nullopt);
  setSharedTimestamp(event, 99);
  EXPECT_EQ(sharedTimestamp(event), std::optional<std::uint64_t>(99));
  // Setting the shared time to 99 must leave the event's own 11 alone.
  EXPECT_EQ(std::get<CANStatusEvent>(event).timestamp, std::optional<std::uint64_t>(11));

  CANFrame frame(0x10);
  frame.timestamp = 5;
  CANEvent frameEvent = frame;
  setSharedTimestamp(frameEvent, 7);
  EXPECT_EQ(std::get<CANFrame>(frameEvent).sharedTimestamp, std::optional<std::uint64_t>(7));
  EXPECT_EQ(std::get<CANFrame>(frameEvent).timestamp, std::optional<std::uint64_t>(5));
  // An empty value clears the 7 stored above.
  setSharedTimestamp(frameEvent, std::nullopt);
  EXPECT_EQ(sharedTimestamp(frameEvent), std::nullopt);
}

TEST(Payloads, LastAtTextShowsTheTimeAloneToday) {
  // Built in local time, so the test holds in any time zone (tests run with LC_ALL=C.UTF-8).
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  ::localtime_r(&now, &today);
  std::tm at = today;
  // Only the clock fields change, so this is 09:15 on the current day, even when the test runs
  // before that hour.
  at.tm_hour = 9;
  at.tm_min = 15;
  at.tm_sec = 0;
  // With -1, mktime works out daylight saving for the new time itself. Keeping the flag of the
  // present moment could move the result by an hour on a changeover day.
  at.tm_isdst = -1;
  const double lastAt = static_cast<double>(std::mktime(&at));
  LinkLossRecord record{1, lastAt, "x"};
  std::tm noon = today;
  noon.tm_hour = 12;
  noon.tm_min = 0;
  noon.tm_sec = 0;
  noon.tm_isdst = -1;
  // Noon leaves room on both sides: adding 86400 seconds still lands on the next day if a clock
  // change shifts it to 11:00 or 13:00.
  const double todayNoon = static_cast<double>(std::mktime(&noon));
  EXPECT_EQ(record.lastAtText(todayNoon), "09:15:00");
  // Seen from the next day, the date comes first.
  const std::string yesterday = record.lastAtText(todayNoon + 86400);
  EXPECT_NE(yesterday, "09:15:00");
  EXPECT_TRUE(yesterday.ends_with(" 09:15:00")) << yesterday;
  // The ending alone would match with nothing before the space, so the length proves that some
  // date is there.
  EXPECT_GT(yesterday.size(), std::string(" 09:15:00").size());
}

TEST(Payloads, LastAtTextOnAnEarlierDayShowsTheAbbreviatedDateThenTheTime) {
  // Local time again; the C locale's abbreviated date is the month name shortened, the day and
  // the year. Another year, a day of one digit, a day long ago: never the numeric 03/05/26.
  struct Case {
    int year, month, day;
    const char* text;
  };
  for (const Case& c : {Case{2026, 3, 5, "Mar 5, 2026 09:15:00"}, Case{2025, 12, 31, "Dec 31, 2025 09:15:00"},
                        Case{2001, 1, 9, "Jan 9, 2001 09:15:00"}}) {
    SCOPED_TRACE(c.text);
    std::tm at{};
    // tm_year counts from 1900 and tm_mon from 0, so March 2026 becomes 126 and 2.
    at.tm_year = c.year - 1900;
    at.tm_mon = c.month - 1;
    at.tm_mday = c.day;
    at.tm_hour = 9;
    at.tm_min = 15;
    at.tm_isdst = -1;
    const double lastAt = static_cast<double>(std::mktime(&at));
    // The moment of viewing is fixed at noon on 6 March 2026, so the expected texts don't depend
    // on the day of the run. The first case is just one day earlier.
    std::tm later{};
    later.tm_year = 2026 - 1900;
    later.tm_mon = 2;
    later.tm_mday = 6;
    later.tm_hour = 12;
    later.tm_isdst = -1;
    EXPECT_EQ((LinkLossRecord{1, lastAt, "x"}.lastAtText(static_cast<double>(std::mktime(&later)))), c.text);
  }
}
