// The diagnostics record's derived members: verdict, explanation, the nine checks and the
// formatters they share with the text report.

#include "PellixBroker/BusDiagnostics.h"

#include <langinfo.h>
#include <time.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "PellixBroker/ModuleText.h"

namespace PellixBroker {

using CANCore::CANBusState;
using CANCore::CANLocalization;
using CANCore::CANMode;
using Hint = CANCore::CANBusHealth::Hint;
using ErrorKind = CANCore::CANStatusEvent::ErrorKind;
using Topic = BusDiagnostics::Check::Topic;
using State = BusDiagnostics::Check::State;
using Severity = PellixProtocol::BusHealth::Severity;

namespace {

/// The window within which an event counts as recent, in seconds.
constexpr double recentSeconds = 5.0;

// The limit is inclusive, so exactly 5.0 seconds is still recent. An event with no known time is
// not recent.
bool recent(const std::optional<double>& secondsSince) { return secondsSince && *secondsSince <= recentSeconds; }

/// Whole seconds of a non-negative duration, truncated and kept within 64 bits.
std::int64_t wholeSeconds(double seconds) {
  // Written as a negated comparison so that NaN gives 0 too, along with zero and negative values.
  if (!(seconds > 0)) return 0;
  // Just below the largest 64-bit integer (about 9.22e18), so the conversion can't overflow;
  // infinity also ends up at this limit.
  constexpr double limit = 9.0e18;
  return seconds >= limit ? static_cast<std::int64_t>(limit) : static_cast<std::int64_t>(seconds);
}

std::string twoDigits(std::int64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); }

/// A locale's time format with its seconds left out: "%H:%M:%S" → "%H:%M", "%I:%M:%S %p" →
/// "%I:%M %p", "%H時%M分%S秒" → "%H時%M分". The composite forms %T, %X and %r are spelled out first.
std::string withoutSeconds(std::string_view format) {
  // The first pass only spells out composite directives, so the second has a single kind of
  // seconds directive to look for. A lone '%' at the very end is copied as it is.
  std::string expanded;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      expanded += format[i];
      continue;
    }
    // Taking the directive together with its '%' keeps "%%T" intact: the pair "%%" is copied whole
    // and the T after it stays plain text.
    const char directive = format[++i];
    if (directive == 'T' || directive == 'X') {
      expanded += "%H:%M:%S";
    } else if (directive == 'r') {
      // A locale without a twelve-hour form may give an empty string here, and one whose form
      // itself contains %r would leave a composite unexpanded; both fall back to the fixed format.
      const char* twelveHour = ::nl_langinfo(T_FMT_AMPM);
      const std::string_view ampm = twelveHour && *twelveHour ? twelveHour : "%I:%M:%S %p";
      expanded += ampm.find("%r") == std::string_view::npos ? ampm : "%I:%M:%S %p";
    } else {
      expanded += '%';
      expanded += directive;
    }
  }
  // The second pass removes the first seconds directive it meets and stops there.
  for (std::size_t i = 0; i + 1 < expanded.size(); ++i) {
    if (expanded[i] != '%') continue;
    std::size_t end = i + 2;
    // With an E or O modifier the directive is three characters long, as in "%OS"; `end` points
    // just past it either way.
    if ((expanded[i + 1] == 'E' || expanded[i + 1] == 'O') && end < expanded.size()) ++end;
    // Jumps over the whole directive, so the second '%' of "%%" can't be read as the start of a
    // new one.
    if (expanded[end - 1] != 'S') {
      i = end - 1;
      continue;
    }
    // For "%H:%M:%S" the directive starts at i = 6 and end = 8; erasing 3 characters from index 5
    // leaves "%H:%M".
    if (i > 0 && (expanded[i - 1] == ':' || expanded[i - 1] == '.' || expanded[i - 1] == ',')) {
      expanded.erase(i - 1, end - i + 1);  // the separator before the seconds goes with them
    } else {
      while (end < expanded.size() && expanded[end] != '%' && expanded[end] != ' ') ++end;
      // The unit runs to the next '%' or space. In UTF-8 no byte of a multi-byte character equals
      // either of these, so a unit such as 秒 is removed whole.
      expanded.erase(i, end - i);  // the seconds and their unit ("%S秒")
    }
    break;
  }
  return expanded;
}

// An empty kind compares unequal to each of these, so it gives false. Acknowledgement errors and
// lost arbitration are left out because they don't show that a frame failed to parse.
bool isDecodingError(std::optional<ErrorKind> kind) {
  return kind == ErrorKind::bit || kind == ErrorKind::stuff || kind == ErrorKind::form || kind == ErrorKind::crc;
}

// Passes the title through moduleString itself but takes the detail as finished text, so callers
// must run the detail through moduleString or moduleFormat first.
BusDiagnostics::Check make(Topic topic, State state, std::string_view title, std::string detail) {
  return BusDiagnostics::Check{topic, state, moduleString(title), std::move(detail)};
}

}  // namespace

// Uses the time format of the process's current locale and falls back to a 24-hour one when the
// locale supplies none.
std::string BusDiagnostics::timeOfDay(double date) {
  const char* format = ::nl_langinfo(T_FMT);
  return timeOfDay(date, format && *format ? format : "%H:%M:%S");
}

std::string BusDiagnostics::timeOfDay(double date, std::string_view localeTimeFormat) {
  time_t seconds = 0;
  // Converting NaN, infinity or an out-of-range double to an integer is undefined, so such dates
  // are read as 0, the epoch. Flooring puts times before the epoch in the right second: -0.5
  // becomes -1, not 0.
  if (std::isfinite(date) && date > -9.0e15 && date < 9.0e15) seconds = static_cast<time_t>(std::floor(date));
  ::tzset();  // the time zone as it is now, not as it was when first read
  tm local{};
  if (!::localtime_r(&seconds, &local)) return "--:--";
  std::string format = withoutSeconds(localeTimeFormat);
  char text[128];
  // strftime returns 0 when the text doesn't fit the buffer, whose contents are then unspecified,
  // and also when the result is empty. Hours and minutes are put together by hand in either case,
  // for example "07:05".
  if (format.empty() || ::strftime(text, sizeof text, format.c_str(), &local) == 0)
    return twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min);
  return text;
}

// --- Topics -------------------------------------------------------------------------------------

std::string_view BusDiagnostics::Check::rawValue(Topic topic) noexcept {
  switch (topic) {
    case Topic::interface:
      return "interface";
    case Topic::timing:
      return "timing";
    case Topic::decoding:
      return "decoding";
    case Topic::acknowledgement:
      return "acknowledgement";
    case Topic::controller:
      return "controller";
    case Topic::history:
      return "history";
    case Topic::dropped:
      return "dropped";
    case Topic::load:
      return "load";
    case Topic::nodes:
      return "nodes";
  }
  // Reached only by a value that matches none of the cases above.
  return "interface";
}

// Inverts rawValue by trying each topic, so the spellings are kept in one place. The match is
// exact, including case, and an unknown word gives an empty result.
std::optional<Topic> BusDiagnostics::Check::topicFromRawValue(std::string_view raw) noexcept {
  for (Topic topic : allTopics)
    if (rawValue(topic) == raw) return topic;
  return std::nullopt;
}

// --- Formatters ---------------------------------------------------------------------------------

std::int64_t BusDiagnostics::actualRate(const CANCore::CANBitTimingSegments& segments) noexcept {
  return segments.bitsPerSecond();
}

// Precision drops as the time grows: 0.42 gives "0.4s", 42 gives "42s", 135 gives "2m 15s" and
// 7500 gives "2h 05m". NaN is shown as "0.0s".
std::string BusDiagnostics::duration(double seconds) {
  if (std::isnan(seconds)) seconds = 0;
  if (seconds < 1) return CANLocalization::fill("%.1fs", seconds);
  if (seconds < 60) return CANLocalization::fill("%.0fs", seconds);
  // Truncated rather than rounded, so a minute shows only once it is complete: 119.9 seconds reads
  // "1m 59s".
  const std::int64_t whole = wholeSeconds(seconds);
  if (seconds < 3600) return std::to_string(whole / 60) + "m " + twoDigits(whole % 60) + "s";
  // Evaluated left to right: 7500 % 3600 is 300, and 300 / 60 is 5 minutes.
  return std::to_string(whole / 3600) + "h " + twoDigits(whole % 3600 / 60) + "m";
}

std::string BusDiagnostics::errorKindWord(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::bit:
      return "bit";
    case ErrorKind::stuff:
      return "stuff";
    case ErrorKind::form:
      return "form";
    case ErrorKind::crc:
      return "CRC";
    case ErrorKind::acknowledgement:
      return "acknowledgement";
    case ErrorKind::arbitrationLost:
      return "arbitration-lost";
    // Leaves the switch to share the final return with any value not listed.
    case ErrorKind::unspecified:
      break;
  }
  return "unspecified";
}

// Picks the shortest exact form: 1000000 gives "1M", 500000 gives "500k", and 1500000 gives
// "1500k" because it isn't a whole number of megabits. A rate that isn't a whole number of
// kilobits keeps three decimals, so 83333 gives "83.333k".
std::string BusDiagnostics::rateLabel(std::int64_t bitsPerSecond) {
  if (bitsPerSecond >= 1000000 && bitsPerSecond % 1000000 == 0) return std::to_string(bitsPerSecond / 1000000) + "M";
  if (bitsPerSecond % 1000 == 0) return std::to_string(bitsPerSecond / 1000) + "k";
  return CANLocalization::fill("%.3fk", static_cast<double>(bitsPerSecond) / 1000.0);
}

// --- Derived members ----------------------------------------------------------------------------

std::string BusDiagnostics::handleLabel() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string hex;
  std::uint64_t rest = handle;
  // The body runs before the test, so a handle of 0 still gets a digit and reads "0x0". Digits
  // come out lowest first and are inserted at the front: 31 yields F, then 1, giving "0x1F".
  do {
    hex.insert(hex.begin(), digits[rest & 0xF]);
    rest >>= 4;
  } while (rest != 0);
  return "0x" + hex;
}

// Stays empty if no opening time is known. A date before that time, as after a clock change, gives
// 0 rather than a negative duration.
std::optional<double> BusDiagnostics::secondsOnBus(double date) const {
  if (!onBusSince) return std::nullopt;
  const double seconds = date - *onBusSince;
  return seconds > 0 ? seconds : 0.0;
}

// Empty in two cases: nothing was inherited, or the inherited record carries no bus state.
std::optional<CANBusState> BusDiagnostics::inheritedBusState() const {
  return inherited ? inherited->busState : std::nullopt;
}

// Being unreachable outranks the health finding. Below warning severity there is no verdict, so an
// empty result means there is nothing to complain about.
std::optional<std::string> BusDiagnostics::verdict() const {
  if (unreachable) return unreachable;
  if (health.severity == Severity::warning || health.severity == Severity::error) return health.summary;
  return std::nullopt;
}

// Turns the hint into a sentence, but withholds it where other facts of this record contradict it
// or make it stale.
std::optional<std::string> BusDiagnostics::explanation() const {
  if (!hint || *hint == Hint::listenOnlyPreventsAcknowledgement) return std::nullopt;
  // A transmit error counter below its peak, say 96 after 128, means frames are being acknowledged
  // again. The acknowledgement check tests the same condition, so change both together or the two
  // texts will disagree.
  if (*hint == Hint::likelyNoAcknowledgement && txErrorPeak > 0 && txErrors && *txErrors < txErrorPeak)
    return std::nullopt;
  // While the controller is bus-off, only the hint about being bus-off still applies. Otherwise,
  // two or more bus-offs with the latest inside the recent window suppress the other hints, since
  // the controller is repeatedly dropping out and coming back.
  if (busState == CANBusState::busOff) {
    if (*hint != Hint::busOffPreventsAcknowledgement) return std::nullopt;
  } else if (*hint != Hint::busOffPreventsAcknowledgement && busOffsSeen >= 2 && recent(secondsSinceBusOff)) {
    return std::nullopt;
  }
  std::string message = CANCore::CANBusHealth::message(*hint);
  // Only an ASCII first letter is capitalised. Changing the lead byte of a multi-byte UTF-8
  // character on its own could corrupt the text. The unsigned cast is required because toupper is
  // undefined for negative values other than EOF.
  if (!message.empty() && static_cast<unsigned char>(message[0]) < 0x80)
    message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
  return message;
}

// The checks come out in the order of allTopics, whatever their state.
std::vector<BusDiagnostics::Check> BusDiagnostics::checks() const {
  std::vector<Check> all;
  all.reserve(std::size(Check::allTopics));
  for (Topic topic : Check::allTopics) all.push_back(check(topic));
  return all;
}

// Within a topic the first matching condition returns, so the order of the tests is their
// priority: moving one changes which finding is shown, and later tests rely on the earlier ones
// having failed.
BusDiagnostics::Check BusDiagnostics::check(Topic topic) const {
  const bool isVirtual = kind == Kind::virtualBus;
  const bool isRemote = kind == Kind::remote;
  // A virtual bus counts as open for the topics that only need traffic, even when onBus is false.
  const bool openOrVirtual = onBus || isVirtual;
  const std::string notOnBus = moduleString("Not on the bus");

  switch (topic) {
    case Topic::interface: {
      constexpr std::string_view title = "Interface";
      if (isVirtual) return make(topic, State::ok, title, moduleString("Software bus — nothing to be present or absent"));
      if (isRemote) {
        // A recorded failure is more specific than the reachability state, so it is shown first.
        if (unreachable) return make(topic, State::fault, title, *unreachable);
        switch (reachability) {
          case PellixProtocol::BusReachability::reachable:
            return make(topic, State::ok, title, moduleString("The peer answered"));
          case PellixProtocol::BusReachability::unreachable:
            return make(topic, State::fault, title, moduleString("The peer didn’t answer"));
          case PellixProtocol::BusReachability::unknown:
            break;
        }
        return make(topic, State::unknown, title, moduleString("Nothing heard from the peer yet"));
      }
      if (onBus) {
        // The mode in effect decides, with the configured one as a fallback: a bus configured as
        // normal but currently opened silently reads as listening only.
        if (activeMode.value_or(mode) == CANMode::listenOnly)
          return make(topic, State::ok, title, moduleString("On the bus, listening only"));
        return make(topic, State::ok, title, moduleString("On the bus"));
      }
      // An open failure matters only here, after the onBus test, so a bus that is open doesn't
      // show it.
      if (openFailure)
        return make(topic, State::warning, title, moduleFormat("Plugged in, but Pellix couldn’t open it: %@", *openFailure));
      return make(topic, State::unknown, title, moduleString("Plugged in, but not open — so there’s nothing to measure"));
    }

    case Topic::timing: {
      constexpr std::string_view title = "Bit timing";
      if (isVirtual) return make(topic, State::notApplicable, title, moduleString("A software bus has no bit timing"));
      if (isRemote) return make(topic, State::notApplicable, title, moduleString("The controller is on the host"));
      if (!onBus) return make(topic, State::notApplicable, title, notOnBus);
      if (!bitTiming)
        return make(topic, State::unknown, title, moduleString("This adapter doesn’t report what it was programmed with"));
      const std::int64_t running = actualRate(bitTiming->nominal);
      // The comparison needs a rate that can be set and two known values; requiring bitsPerSecond
      // above 0 also keeps the division below from dividing by zero.
      if (bitrateIsConfigurable && bitsPerSecond > 0 && running > 0) {
        const double set = static_cast<double>(bitsPerSecond);
        // Half a percent is tolerated, because the controller's clock can't always divide to the
        // exact rate. Set to 500000, a running rate of 498000 is off by 0.4% and passes, while
        // 480000 is off by 4% and gives a warning.
        if (std::fabs(static_cast<double>(running) - set) / set > 0.005)
          return make(topic, State::warning, title,
                      moduleFormat("Set to %1$@, but the controller is running %2$@", rateLabel(bitsPerSecond),
                                   rateLabel(running)));
      }
      return make(topic, State::ok, title,
                  moduleFormat("%1$@, sample point %2$.1f%%", rateLabel(running), 100 * bitTiming->nominal.samplePoint()));
    }

    case Topic::decoding: {
      constexpr std::string_view title = "Decoding";
      if (!openOrVirtual) return make(topic, State::notApplicable, title, notOnBus);
      // One decoded frame is enough to show that the bit rate fits, so each test after this one
      // can assume that nothing was decoded.
      if (rxFrames > 0) return make(topic, State::ok, title, moduleFormat("Decoded %llu", rxFrames));
      if (hint == Hint::likelyBitrateMismatch)
        return make(topic, State::fault, title, moduleString("Traffic is arriving and none of it parses"));
      // An older decoding error falls through to the counters below instead of being reported as a
      // present fault.
      if (isDecodingError(lastErrorKind) && recent(secondsSinceLastErrorKind))
        return make(topic, State::fault, title,
                    moduleFormat("Nothing decoded, and the controller reports %@ errors", errorKindWord(*lastErrorKind)));
      // If the inherited state came before all traffic, the raw counter may still hold errors from
      // before this channel opened, so the count since the start is judged instead.
      const std::optional<std::int64_t> receiveErrors =
          inherited && inherited->precededAllTraffic ? receiveErrorsSinceStart : rxErrors;
      // A reading of 7 falls through and 8 is a fault; a missing counter is skipped.
      if (receiveErrors && *receiveErrors >= 8)
        return make(topic, State::fault, title, moduleString("Nothing decoded, and the receive error counter is up"));
      // Acknowledgement errors have their own topic, so only the remainder counts here: 12 bus
      // errors with 5 of them acknowledgement errors leave 7. Comparing first also keeps the
      // unsigned subtraction from wrapping.
      if (errorTotals.busErrors > acknowledgementErrors) {
        const std::uint64_t extra = errorTotals.busErrors - acknowledgementErrors;
        // Only errors known to be recent are a fault. Without a time, or with an older one, the
        // same count is a warning, since the trouble may have passed.
        if (!secondsSinceBusError)
          return make(topic, State::warning, title,
                      moduleFormat("Nothing decoded, and the controller has reported %llu bus errors", extra));
        if (*secondsSinceBusError <= recentSeconds)
          return make(topic, State::fault, title,
                      moduleFormat("Nothing decoded, and the controller has reported %llu bus errors", extra));
        return make(topic, State::warning, title,
                    moduleFormat("Nothing decoded, and %1$llu bus errors, the last %2$@ ago", extra,
                                 duration(*secondsSinceBusError)));
      }
      // With no receive error counter, silence proves nothing about the bit rate, and the text
      // says so rather than suggesting a quiet bus.
      if (!rxErrors && kind == Kind::adapter)
        return make(topic, State::unknown, title,
                    moduleString("Nothing heard yet — and this adapter reports no receive errors, so a bus at the wrong "
                                 "bit rate looks exactly like a quiet one"));
      return make(topic, State::unknown, title, moduleString("Nothing heard yet — the bus may simply be quiet"));
    }

    case Topic::acknowledgement: {
      constexpr std::string_view title = "Acknowledgement";
      if (isVirtual) return make(topic, State::notApplicable, title, moduleString("A software bus has nothing to acknowledge"));
      if (!onBus) return make(topic, State::notApplicable, title, notOnBus);
      // Looks at the last named error only: a later error of another kind makes this false even if
      // an acknowledgement error happened a moment ago.
      const bool recentAck = lastErrorKind == ErrorKind::acknowledgement && recent(secondsSinceLastErrorKind);
      // One error and several have separate sentences, because the wording changes with the
      // number; a count of 0 goes on to the hint.
      if (acknowledgementErrors == 1 && recentAck)
        return make(topic, State::fault, title,
                    moduleString("The controller reports an acknowledgement error — nothing on this bus answered what "
                                 "it sent"));
      if (acknowledgementErrors > 1 && recentAck)
        return make(topic, State::fault, title,
                    moduleFormat("The controller reports %llu acknowledgement errors — nothing on this bus is answering "
                                 "what it sends",
                                 acknowledgementErrors));
      // Each hint listed returns a check of its own, so what follows the switch is decided without
      // a hint.
      if (hint) {
        switch (*hint) {
          case Hint::likelyBitrateMismatch:
            return make(topic, State::unknown, title, moduleString("Can’t tell while nothing decodes"));
          case Hint::likelyRetransmissionStorm:
            return make(topic, State::fault, title, moduleString("One frame repeating at line rate — nothing is acknowledging it"));
          case Hint::listenOnlyPreventsAcknowledgement:
            // A bus configured read-only can't acknowledge until that setting changes, hence the
            // warning. Otherwise the silence comes only from nobody having the bus open, which
            // isn't a problem of the bus.
            if (mode == CANMode::listenOnly)
              return make(topic, State::warning, title,
                          moduleString("One frame repeating — this bus is locked read-only, so Pellix can’t acknowledge it"));
            return make(topic, State::unknown, title,
                        moduleString("One frame repeating — nothing has this bus open, so Pellix is listening silently"));
          case Hint::busOffPreventsAcknowledgement:
            return make(topic, State::fault, title,
                        moduleString("One frame repeating — this controller is bus-off, so it can’t acknowledge"));
          case Hint::likelyNoAcknowledgement:
            if (txErrorPeak > 0 && txErrors && *txErrors < txErrorPeak)
              return make(topic, State::warning, title,
                          moduleFormat("Transmit errors are falling from %d — something is acknowledging again", txErrorPeak));
            return make(topic, State::fault, title,
                        moduleString("Transmit errors are climbing and receive errors aren’t — this bus is being "
                                     "transmitted on and nothing is answering"));
        }
      }
      // Placed before the tests for completed transmissions, so earlier errors stay visible as a
      // warning even after the bus has recovered.
      if (acknowledgementErrorsSeen > 0 && !recentAck) {
        if (secondsSinceAcknowledgementError)
          return make(topic, State::warning, title,
                      moduleFormat("%1$llu acknowledgement errors earlier, the last %2$@ ago — nothing was answering then",
                                   acknowledgementErrorsSeen, duration(*secondsSinceAcknowledgementError)));
        return make(topic, State::warning, title,
                    moduleFormat("%llu acknowledgement errors earlier — nothing was answering then", acknowledgementErrorsSeen));
      }
      // An echo shows that a frame completed, which is stronger evidence than the error counter,
      // so it is tested first.
      if (transmitEchoes > 0)
        return make(topic, State::ok, title, moduleString("Transmissions are completing, so something is acknowledging them"));
      // Without echoes the transmit error counter has to decide: missing leaves the question open,
      // 0 means the frames went out, and anything above, such as 40 sent with the counter at 16,
      // is a warning.
      if (txFrames > 0) {
        if (!txErrors)
          return make(topic, State::unknown, title, moduleFormat("Sent %llu, with no way to tell whether they went out", txFrames));
        if (*txErrors == 0)
          return make(topic, State::ok, title,
                      moduleString("Transmissions are completing with no transmit errors, so something is acknowledging them"));
        return make(topic, State::warning, title,
                    moduleFormat("Sent %1$llu, and the transmit error counter is at %2$d — at least one didn’t go out",
                                 txFrames, *txErrors));
      }
      // From here on nothing has been transmitted, so the answer is unknown in each case and only
      // the reason differs.
      if (mode == CANMode::listenOnly)
        return make(topic, State::unknown, title,
                    moduleString("This bus is read-only — it never transmits, so there’s nothing to acknowledge"));
      if (rxFrames > 0)
        return make(topic, State::unknown, title,
                    moduleString("This bus hasn’t transmitted, so nothing of its own has needed acknowledging — it is "
                                 "acknowledging what it receives"));
      return make(topic, State::unknown, title,
                  moduleString("This bus hasn’t transmitted anything yet, so there’s nothing to acknowledge"));
    }

    case Topic::controller: {
      constexpr std::string_view title = "Controller";
      if (isVirtual) return make(topic, State::notApplicable, title, moduleString("A software bus has no controller"));
      if (isRemote) return make(topic, State::notApplicable, title, moduleString("The controller is on the host"));
      if (!onBus) return make(topic, State::notApplicable, title, notOnBus);
      if (!busState) return make(topic, State::unknown, title, moduleString("This adapter doesn’t report controller state"));
      // True only if the controller was already in this state at opening, before any traffic, and
      // no bus error has been counted since. With a bus error counted, the present state could
      // have arisen on this channel, and the text must not call it inherited.
      auto inheritedState = [this](CANBusState state) {
        return inherited && inherited->busState == state && inherited->precededAllTraffic && errorTotals.busErrors == 0;
      };
      // Stays empty while both counters are zero or missing. Once one is above zero both are
      // printed, with a missing one shown as 0. Only the error-warning messages use it.
      std::string suffix;
      if ((rxErrors && *rxErrors > 0) || (txErrors && *txErrors > 0))
        suffix = moduleFormat(" (receive %1$d, transmit %2$d)", rxErrors.value_or(0), txErrors.value_or(0));
      switch (*busState) {
        case CANBusState::active:
          return make(topic, State::ok, title, moduleString("Error-active — normal"));
        case CANBusState::warning:
          if (txErrors && txErrorPeak > 0 && *txErrors < txErrorPeak)
            return make(topic, State::warning, title, moduleFormat("Error-warning, and the counters are coming down%@", suffix));
          return make(topic, State::warning, title, moduleFormat("Error-warning — the controller is seeing errors%@", suffix));
        case CANBusState::passive:
          if (inheritedState(CANBusState::passive))
            return make(topic, State::fault, title, moduleString("Error-passive — and already was when Pellix opened this channel"));
          return make(topic, State::fault, title, moduleString("Error-passive — the controller has backed off"));
        case CANBusState::busOff:
          if (inheritedState(CANBusState::busOff))
            return make(topic, State::fault, title, moduleString("Bus-off — and already was when Pellix opened this channel"));
          return make(topic, State::fault, title, moduleString("Bus-off — the controller has taken itself off the bus"));
      }
      return make(topic, State::unknown, title, moduleString("This adapter doesn’t report controller state"));
    }

    case Topic::history: {
      constexpr std::string_view title = "Earlier faults";
      if (isVirtual) return make(topic, State::notApplicable, title, moduleString("A software bus has no controller to lose"));
      if (isRemote) return make(topic, State::notApplicable, title, moduleString("The controller is on the host"));
      // Tested before onBus, so past bus-offs are still reported after the bus has been closed.
      if (busOffsSeen > 0) {
        // A fault while the controller is bus-off now or was within the last 5 seconds; after that
        // the same history is only a warning.
        const State state = busState == CANBusState::busOff || recent(secondsSinceBusOff) ? State::fault : State::warning;
        std::string detail =
            busOffsSeen == 1 ? moduleString("Went bus-off once") : moduleFormat("Went bus-off %llu times", busOffsSeen);
        if (secondsSinceBusOff) detail += moduleFormat(", last %@ ago", duration(*secondsSinceBusOff));
        return make(topic, state, title, std::move(detail));
      }
      if (!onBus) return make(topic, State::notApplicable, title, notOnBus);
      if (!busState) return make(topic, State::unknown, title, moduleString("This adapter doesn’t report controller state"));
      // Without a first-seen time the claim is made without a starting point.
      if (!firstSeen) return make(topic, State::ok, title, moduleString("No bus-off seen"));
      return make(topic, State::ok, title, moduleFormat("No bus-off seen since %@", BusDiagnostics::timeOfDay(*firstSeen)));
    }

    case Topic::dropped: {
      constexpr std::string_view title = "Dropped frames";
      if (!openOrVirtual) return make(topic, State::notApplicable, title, notOnBus);
      if (overruns > 0) return make(topic, State::warning, title, moduleFormat("%llu receive overruns — frames were lost", overruns));
      return make(topic, State::ok, title, moduleString("None"));
    }

    case Topic::load: {
      constexpr std::string_view title = "Bus load";
      if (!openOrVirtual) return make(topic, State::notApplicable, title, notOnBus);
      if (!busLoadPercent) {
        if (isRemote)
          return make(topic, State::notApplicable, title,
                      moduleString("The host owns the bit rate, so there’s nothing to measure against"));
        return make(topic, State::notApplicable, title,
                    moduleString("This adapter’s bit rate isn’t known, so there’s nothing to measure against"));
      }
      // Strictly above 80: a load of exactly 80.0 is still ok.
      const State state = *busLoadPercent > 80.0 ? State::warning : State::ok;
      return make(topic, state, title, moduleFormat("%.0f%%", *busLoadPercent));
    }

    case Topic::nodes: {
      constexpr std::string_view title = "Other nodes";
      if (!openOrVirtual) return make(topic, State::notApplicable, title, notOnBus);
      if (idsSeen <= 0) return make(topic, State::unknown, title, moduleString("Nothing else has spoken on this bus"));
      // Once counting has saturated, the number is a lower bound and is worded as one.
      const std::string count =
          idsSeenSaturated ? moduleFormat("distinct IDs: more than %d", idsSeen) : moduleFormat("distinct IDs: %d", idsSeen);
      // A missing time for the last frame is treated as current, so silence is reported only when
      // it was actually measured.
      if (!secondsSinceLastFrame || *secondsSinceLastFrame <= recentSeconds) return make(topic, State::ok, title, count);
      // Silence is a warning only on a bus that had real traffic. After 10 or more frames a gap is
      // suspicious; a bus that sent 3 frames and stopped just shows when it was last heard.
      if (rxFrames >= 10)
        return make(topic, State::warning, title,
                    moduleFormat("%1$@, but nothing for %2$@", count, duration(*secondsSinceLastFrame)));
      return make(topic, State::ok, title, moduleFormat("%1$@, last seen %2$@ ago", count, duration(*secondsSinceLastFrame)));
    }
  }
  // Reached only by a topic outside the cases above; it still returns a well-formed check, with an
  // empty detail.
  return make(topic, State::unknown, "Interface", {});
}

}  // namespace PellixBroker
