/*
 * Checks raw bytes before they become enumerators, renders the time of a link loss as text in the
 * user's locale, and gets or sets the shared timestamp of either kind of event. For the text,
 * lastAtText converts the seconds to local time, picks a date order if the day is not today, and
 * formats the result.
 */
#include "PellixProtocol/Payloads.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <cmath>
#include <ctime>

namespace PellixProtocol {

std::optional<RemoteBusSummary::Transport> RemoteBusSummary::transportFromRaw(std::uint8_t raw) {
  // The cast checks nothing itself, so this bound has to move along with the enumerators.
  if (raw > 1) return std::nullopt;
  return static_cast<Transport>(raw);
}

std::optional<BusReachability> busReachabilityFromRaw(std::uint8_t raw) {
  if (raw > 2) return std::nullopt;
  return static_cast<BusReachability>(raw);
}

std::optional<BusHealth::Severity> BusHealth::severityFromRaw(std::uint8_t raw) {
  if (raw > 3) return std::nullopt;
  return static_cast<Severity>(raw);
}

namespace {

// The user's LC_TIME locale for the lifetime of the process ("C" when it cannot be made).
locale_t timeLocale() {
  // Made once, on the first call. It stays 0 if both attempts fail, and the callers test for that.
  static const locale_t locale = [] {
    locale_t made = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0)) made = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return made;
  }();
  return locale;
}

bool localTime(double seconds, std::tm& out) {
  // Must precede the cast, which is undefined for a value time_t cannot hold. The limits lie about
  // 2123 years either side of 1970.
  if (!std::isfinite(seconds) || seconds < -6.7e10 || seconds > 6.7e10) return false;
  // Rounds down, so -0.5 becomes -1, the last second of 1969; a plain cast would give 0.
  const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  return ::localtime_r(&t, &out) != nullptr;
}

std::string formatted(const char* format, const std::tm& time) {
  // A result that does not fit gives length 0 and so an empty string.
  char buffer[128];
  const std::size_t length = timeLocale() != static_cast<locale_t>(0)
                                 ? ::strftime_l(buffer, sizeof buffer, format, &time, timeLocale())
                                 : std::strftime(buffer, sizeof buffer, format, &time);
  return std::string(buffer, length);
}

// The locale's abbreviated date: the day, the shortened month name and the year, in the order of
// the locale's own numeric date (year first, day first, or month first as in "Mar 5, 2026").
std::string abbreviatedDateFormat() {
  const char* numeric = timeLocale() != static_cast<locale_t>(0) ? ::nl_langinfo_l(D_FMT, timeLocale()) : nullptr;
  int day = -1;
  int month = -1;
  int year = -1;
  if (numeric != nullptr) {
    // Notes where each part first appears: "%d/%m/%Y" gives day 1, month 4, year 7, hence day
    // first. Parts not found stay -1, and with none found the month comes first.
    for (int i = 0; numeric[i] != '\0' && numeric[i + 1] != '\0'; ++i) {
      if (numeric[i] != '%') continue;
      const char c = numeric[++i];
      if ((c == 'd' || c == 'e') && day < 0) day = i;
      if ((c == 'm' || c == 'b' || c == 'B' || c == 'h') && month < 0) month = i;
      if ((c == 'y' || c == 'Y') && year < 0) year = i;
    }
  }
  if (year >= 0 && (month < 0 || year < month) && (day < 0 || year < day)) return "%Y %b %-d";
  if (day >= 0 && month >= 0 && day < month) return "%-d %b %Y";
  return "%b %-d, %Y";
}

}  // namespace

std::string LinkLossRecord::lastAtText() const {
  return lastAtText(static_cast<double>(std::time(nullptr)));
}

std::string LinkLossRecord::lastAtText(double nowSeconds) const {
  std::tm at{};
  if (!localTime(lastAt, at)) return {};
  std::tm now{};
  // If the current time cannot be converted, this is false and the date is shown.
  const bool today = localTime(nowSeconds, now) && now.tm_year == at.tm_year && now.tm_yday == at.tm_yday;
  if (today) return formatted("%X", at);
  return formatted((abbreviatedDateFormat() + " %X").c_str(), at);
}

std::optional<std::uint64_t> sharedTimestamp(const CANCore::CANEvent& event) {
  return std::visit([](const auto& value) { return value.sharedTimestamp; }, event);
}

void setSharedTimestamp(CANCore::CANEvent& event, std::optional<std::uint64_t> value) {
  std::visit([&](auto& carried) { carried.sharedTimestamp = value; }, event);
}

}  // namespace PellixProtocol
