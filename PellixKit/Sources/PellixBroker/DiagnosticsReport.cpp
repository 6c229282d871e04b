// The plain-text report of a diagnostics record: fixed layout, fixed English words (only the
// check sentences are the module's looked-up texts), numbers in the "C" locale.

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "CANCore/CANLocalization.h"
#include "PellixBroker/BusDiagnostics.h"

namespace PellixBroker {

using CANCore::CANBusState;
using CANCore::CANLocalization;
using CANCore::CANMode;
using ErrorKind = CANCore::CANStatusEvent::ErrorKind;
using Kind = BusDiagnostics::Kind;
using State = BusDiagnostics::Check::State;

namespace {

/// The value followed by spaces up to `width` characters; unchanged when already as wide.
std::string pad(std::string value, std::size_t width) {
  // A value wider than its column is never cut: it pushes the rest of its row to the right, so the
  // number stays whole at the cost of alignment.
  if (value.size() < width) value.append(width - value.size(), ' ');
  return value;
}

// The separator goes only between parts, so an empty list gives an empty string and a single part
// comes back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

/// A report line with every control character (from a device, a peer or a client's name) shown
/// as a space, so no outside text can break the layout or add lines of its own.
std::string printable(std::string line) {
  // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character, such as the
  // dash in the report's title, would otherwise compare as negative and be blanked.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return line;
}

// The adapter case leaves the switch for the final return, which also answers for a value outside
// the enumeration. The other word functions below follow the same pattern.
std::string kindWord(Kind kind) {
  switch (kind) {
    case Kind::virtualBus:
      return "virtual";
    case Kind::remote:
      return "remote";
    case Kind::adapter:
      break;
  }
  return "adapter";
}

// An absent state and a value outside the enumeration both read "not-reported", so the report
// never claims a healthy controller without evidence.
std::string stateWord(const std::optional<CANBusState>& state) {
  if (!state) return "not-reported";
  switch (*state) {
    case CANBusState::active:
      return "ERROR-ACTIVE";
    case CANBusState::warning:
      return "ERROR-WARNING";
    case CANBusState::passive:
      return "ERROR-PASSIVE";
    case CANBusState::busOff:
      return "BUS-OFF";
  }
  return "not-reported";
}

std::string errorKindWord(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::acknowledgement:
      return "acknowledgement";
    case ErrorKind::bit:
      return "bit";
    case ErrorKind::stuff:
      return "stuff";
    case ErrorKind::form:
      return "form";
    case ErrorKind::crc:
      return "CRC";
    case ErrorKind::arbitrationLost:
      return "arbitration-lost";
    case ErrorKind::unspecified:
      break;
  }
  return "unspecified";
}

// Each badge is six characters wide, so the check titles after it start in the same column.
std::string badge(State state) {
  switch (state) {
    case State::ok:
      return "[ ok ]";
    case State::warning:
      return "[warn]";
    case State::fault:
      return "[FAIL]";
    case State::unknown:
      return "[ ?  ]";
    case State::notApplicable:
      break;
  }
  return "[ -  ]";
}

std::string modeWord(CANMode mode) { return mode == CANMode::listenOnly ? "listen-only" : "normal"; }

// A missing counter reads "n/a", which keeps it apart from a counter that was reported as 0.
std::string optionalNumber(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string("n/a");
}

std::string whole(double value) { return CANLocalization::fill("%.0f", value); }

// --- Line builders ------------------------------------------------------------------------------

std::vector<std::string> flags(const BusDiagnostics& d) {
  std::vector<std::string> out;
  // A virtual bus counts as up whatever onBus says. An on-bus adapter in listen-only mode with two
  // clients gives UP, LISTEN-ONLY and 2-ATTACHED.
  out.push_back(d.onBus || d.kind == Kind::virtualBus ? "UP" : "DOWN");
  if (d.mode == CANMode::listenOnly) out.push_back("LISTEN-ONLY");
  if (d.unreachable) out.push_back("UNREACHABLE");
  if (!d.clients.empty()) out.push_back(std::to_string(d.clients.size()) + "-ATTACHED");
  return out;
}

std::string controllerLine(const BusDiagnostics& d) {
  return "can state " + stateWord(d.busState) + "  rx-errors " + optionalNumber(d.rxErrors) + "  tx-errors " +
         optionalNumber(d.txErrors);
}

std::string configLine(const BusDiagnostics& d) {
  std::vector<std::string> parts;
  // The order of these cases matters. A remote bus is settled first, whatever rate or timing its
  // record holds; a configurable bus shows the requested rate; and the last case may dereference
  // bitTiming only because the case before it caught an empty one.
  if (d.kind == Kind::remote)
    parts.push_back("bitrate set by host");
  else if (d.bitrateIsConfigurable)
    parts.push_back("bitrate " + std::to_string(d.bitsPerSecond) + "  set-by Pellix");
  else if (!d.bitTiming)
    parts.push_back("bitrate set by device");
  else
    parts.push_back("bitrate " + std::to_string(BusDiagnostics::actualRate(d.bitTiming->nominal)) + "  set-by device");
  parts.push_back("mode " + modeWord(d.mode));
  // The running mode is added only when it is known and differs from the configured one, so its
  // presence marks a mismatch.
  if (d.activeMode && *d.activeMode != d.mode) parts.push_back("running " + modeWord(*d.activeMode));
  return join(parts, "  ");
}

std::string capabilityList(const BusDiagnostics& d) {
  std::vector<std::string> items;
  items.push_back(d.capabilities.supportsCANFD ? "CAN FD" : "Classic CAN");
  items.push_back(d.capabilities.modes.contains(CANMode::listenOnly) ? "listen-only" : "no listen-only");
  switch (d.capabilities.filtering) {
    case CANCore::CANFilterSupport::unsupported:
      items.push_back("no filtering");
      break;
    case CANCore::CANFilterSupport::software:
      items.push_back("software filtering");
      break;
    case CANCore::CANFilterSupport::hardwareOffload:
      items.push_back("hardware filtering");
      break;
  }
  // Only the lack of statistics is listed; a bus that reports them gets no entry.
  if (!d.capabilities.reportsStatistics) items.push_back("no statistics");
  return join(items, ", ");
}

std::string timingLine(const BusDiagnostics& d) {
  // Timing that is present is shown for every kind of bus, on-bus or not. The fixed sentences
  // below only explain why there is none.
  if (d.bitTiming) {
    std::string line = BusDiagnostics::segmentBlock(d.bitTiming->nominal);
    if (d.bitTiming->data) line += " | data " + BusDiagnostics::segmentBlock(*d.bitTiming->data);
    return line;
  }
  if (d.kind == Kind::virtualBus) return "bit timing n/a (software bus)";
  if (d.kind == Kind::remote) return "bit timing set on the host";
  return d.onBus ? "bit timing not reported by this driver" : "bit timing not read (off-bus)";
}

std::string errorDetailLine(const BusDiagnostics& d) {
  // A recorded error kind is shown even when the bus is now off. Without one, the text separates a
  // bus with no controller here, an adapter that named no error, and one that is off-bus.
  if (!d.lastErrorKind) {
    if (d.kind != Kind::adapter) return "error detail n/a (no controller on this side)";
    return d.onBus ? "error detail: no error named (this adapter may not name them)" : "error detail not read (off-bus)";
  }
  std::string line = "last-error " + errorKindWord(*d.lastErrorKind);
  if (d.secondsSinceLastErrorKind) line += " (" + BusDiagnostics::duration(*d.secondsSinceLastErrorKind) + " ago)";
  // This count appears only beside a named last error, and only when it is above zero.
  if (d.acknowledgementErrors > 0) line += "  ack-errors " + std::to_string(d.acknowledgementErrors);
  return line;
}

}  // namespace

// --- Formatters ---------------------------------------------------------------------------------

std::string BusDiagnostics::nanos(double value) {
  // Short times keep two decimals and long ones none: 62.5 gives 62.50 and 125 gives 125. The
  // choice is made before rounding, so 99.999 gives 100.00.
  return value >= 100 ? CANLocalization::fill("%.0f", value) : CANLocalization::fill("%.2f", value);
}

std::string BusDiagnostics::segmentBlock(const CANCore::CANBitTimingSegments& s) {
  // The arguments must stay in the order of the placeholders. The time quantum goes in through %@
  // because nanos has already made it text.
  return CANLocalization::fill("bitrate %d sample-point %.3f tq %@ tseg1 %d tseg2 %d sjw %d brp %d clock %d",
                               actualRate(s), s.samplePoint(), nanos(s.timeQuantumNanos()), s.tseg1, s.tseg2, s.sjw,
                               s.brp, s.clockHz);
}

std::string BusDiagnostics::stamp(double date) {
  time_t seconds = 0;
  // The range is checked before the cast because converting a double that does not fit time_t is
  // undefined; a rejected date, NaN included, stays at 0, the epoch. Rounding down keeps times
  // before 1970 in their own second: -0.5 becomes -1, where truncation would give 0.
  if (std::isfinite(date) && date > -9.0e15 && date < 9.0e15) seconds = static_cast<time_t>(std::floor(date));
  ::tzset();  // the time zone as it is now, not as it was when first read
  tm local{};
  // If the local conversion fails, the epoch is shown in UTC instead; its offset is 0, so the
  // stamp then ends in Z.
  if (!::localtime_r(&seconds, &local)) {
    seconds = 0;
    ::gmtime_r(&seconds, &local);
  }
  char text[64];
  // On a result of 0 the buffer's contents are unspecified, so it is made an empty string before
  // it is read.
  if (::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local) == 0) text[0] = '\0';
  std::string out = text;
  const long offset = local.tm_gmtoff;
  // Any zone whose offset is zero at that moment is written as Z, not only UTC itself.
  if (offset == 0) return out + "Z";
  // The sign is set aside so that division and zero-padding work on a positive number: -12600
  // seconds gives 3 hours and 30 minutes, written -03:30. Seconds beyond whole minutes are
  // dropped.
  const long magnitude = std::labs(offset);
  const long hours = magnitude / 3600;
  const long minutes = magnitude % 3600 / 60;
  out += offset < 0 ? '-' : '+';
  out += (hours < 10 ? "0" : "") + std::to_string(hours) + ":" + (minutes < 10 ? "0" : "") + std::to_string(minutes);
  return out;
}

// --- The report ---------------------------------------------------------------------------------

std::string BusDiagnostics::textReport(double date) const {
  // The report is gathered as separate lines, with empty entries as blank lines, and becomes one
  // text only at the end.
  std::vector<std::string> lines;
  lines.push_back("Pellix diagnostics — " + name + " — " + stamp(date));
  lines.emplace_back();
  lines.push_back(name + ": <" + join(flags(*this), ",") + "> " + model);

  std::vector<std::string> identity{"kind " + kindWord(kind), "handle " + handleLabel()};
  // An empty serial number is treated like a missing one.
  if (serialNumber && !serialNumber->empty()) identity.push_back("serial " + *serialNumber);
  if (peer) identity.push_back("peer " + *peer);
  lines.push_back("    " + join(identity, "  "));
  lines.push_back("    " + controllerLine(*this));
  lines.push_back("      " + configLine(*this));
  lines.push_back("      capabilities " + capabilityList(*this));
  lines.push_back("      " + timingLine(*this));
  lines.push_back("      " + errorDetailLine(*this));
  if (openFailure) lines.push_back("    open-failed " + *openFailure);
  // The time on the bus is worked out for the same date as the stamp in the title.
  if (auto up = secondsOnBus(date)) lines.push_back("    up " + duration(*up));

  // The heading's columns match the pad widths of the row below: nine leading characters, then 12,
  // 9 and 6. Change both together.
  lines.push_back("    RX:  frames      f/s      ids   last-seen");
  // A saturated count of identifiers gets a plus sign, as in 500+, to mark it as a lower bound.
  // The sign is added before padding, so the next column stays in place.
  lines.push_back("         " + pad(std::to_string(rxFrames), 12) + pad(whole(rxFramesPerSecond), 9) +
                  pad(std::to_string(idsSeen) + (idsSeenSaturated ? "+" : ""), 6) +
                  (secondsSinceLastFrame ? duration(*secondsSinceLastFrame) : std::string("never")));
  lines.push_back("    TX:  frames      f/s      completed");
  lines.push_back("         " + pad(std::to_string(txFrames), 12) + pad(whole(txFramesPerSecond), 9) +
                  (kind == Kind::virtualBus ? std::string("n/a") : std::to_string(transmitEchoes)));
  // An unknown load is kept apart from a load of 0%. The doubled percent sign in the format yields
  // a single one.
  lines.push_back("    load " + (busLoadPercent ? CANLocalization::fill("%.0f%%", *busLoadPercent) : std::string("unknown")) +
                  "  overruns " + std::to_string(overruns));
  // The error table is for adapters only. Its first four columns are 12 wide, and the last value
  // needs no padding.
  if (kind == Kind::adapter) {
    lines.push_back("    ERR: bus-errors  arbit-lost  error-warn  error-pass  bus-off");
    lines.push_back("         " + pad(std::to_string(errorTotals.busErrors), 12) +
                    pad(std::to_string(errorTotals.arbitrationLosses), 12) + pad(std::to_string(errorTotals.errorWarnings), 12) +
                    pad(std::to_string(errorTotals.errorPassives), 12) + std::to_string(errorTotals.busOffs));
    // These counters are separate from errorTotals above; the line is left out while both are
    // zero.
    if (busOffsSeen > 0 || acknowledgementErrorsSeen > 0) {
      std::string line = "    since-plugged-in bus-offs " + std::to_string(busOffsSeen) + "  ack-errors " +
                         std::to_string(acknowledgementErrorsSeen);
      if (secondsSinceBusOff) line += "  last-bus-off " + duration(*secondsSinceBusOff) + " ago";
      lines.push_back(std::move(line));
    }
  }
  lines.emplace_back();

  // Without a verdict the whole block goes, its closing blank line included, and no explanation is
  // asked for.
  if (auto text = verdict()) {
    lines.push_back("verdict: " + *text);
    if (auto why = explanation()) lines.push_back("         " + *why);
    lines.emplace_back();
  }

  lines.push_back("checks:");
  for (const auto& c : checks()) lines.push_back("  " + badge(c.state) + "  " + c.title + ": " + c.detail);

  if (!clients.empty()) {
    lines.emplace_back();
    std::vector<std::string> apps;
    for (const auto& client : clients) apps.push_back(client.name + (client.isLive ? " (live)" : ""));
    lines.push_back("apps: " + join(apps, ", "));
  }
  // Cleaning has to come before the join, which adds the report's own line breaks; done
  // afterwards, it would turn those into spaces too. Doing it here covers names, models, failure
  // texts and check details in one place.
  for (auto& line : lines) line = printable(std::move(line));
  return join(lines, "\n") + "\n";
}

}  // namespace PellixBroker
