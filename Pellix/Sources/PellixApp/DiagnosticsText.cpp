/*
 * Turns one diagnostics record, or one state of a bit-rate scan, into translated strings, symbol
 * names and colours. The row builders call the label functions, and those rest on the small
 * helpers at the top, which work out the rate and sample point from the bit-timing registers and
 * join parts. The scan sheet is a separate path: it takes the scan and a flag saying whether it
 * still runs, describes each attempt, then picks a verdict and buttons. Nothing here is stored
 * between calls, so the functions can be called in any order, but the texts depend on the current
 * locale and translations.
 */
#include "PellixApp/DiagnosticsText.h"

#include <cmath>

#include <QLocale>

#include "PellixApp/AppText.h"
#include "PellixUI/BusAppearance.h"

namespace PellixApp {

using PellixBroker::BitrateScan;
using PellixBroker::BusDiagnostics;
using Severity = PellixProtocol::BusHealth::Severity;

namespace {

// Bits per second from the register values: a bit lasts one synchronisation quantum plus tseg1
// plus tseg2, and each quantum lasts brp clock cycles. With an 80 MHz clock, brp 8, tseg1 15 and
// tseg2 4, that is 20 × 8 = 160 cycles, so 500000. The division drops any fraction.
std::int64_t phaseRate(const CANCore::CANBitTimingSegments& s) {
  const std::int64_t divisor = (1 + s.tseg1 + s.tseg2) * s.brp;
  // A zero brp makes the divisor zero, so unfilled timing yields rate 0 instead of a division by
  // zero.
  return divisor < 1 ? 0 : s.clockHz / divisor;
}

// The share of the bit that has passed when it is sampled, in percent. The sample falls at the end
// of tseg1, so tseg1 15 and tseg2 4 give 16 of 20 quanta, or 80. The prescaler and clock cancel
// out and are not needed.
double phaseSamplePoint(const CANCore::CANBitTimingSegments& s) {
  const double total = static_cast<double>(1 + s.tseg1 + s.tseg2);
  return total <= 0 ? 0 : static_cast<double>(1 + s.tseg1) / total * 100.0;
}

// The separator goes in only once some text exists, so empty parts at the start leave no stray
// separator, and an empty list gives an empty string. Empty parts further on are not skipped;
// callers leave those out themselves.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// Fills the same appearance record that a broker snapshot fills, so that the tint rules judge the
// diagnostics record by the same fields. Every field is set here, because the default constructor
// leaves placeholders such as the adapter kind and unknown reachability.
BusInfoAppearance appearanceOf(const BusDiagnostics& d) {
  BusInfoAppearance appearance;
  appearance.kind = d.kind == BusDiagnostics::Kind::remote       ? PellixUI::BusKind::remote
                    : d.kind == BusDiagnostics::Kind::virtualBus ? PellixUI::BusKind::virtualBus
                                                                 : PellixUI::BusKind::adapter;
  appearance.health = d.health;
  appearance.unreachableReason = d.unreachable;
  appearance.reachability = d.reachability;
  // A virtual bus has no hardware to open, so it counts as active even when onBus is false; the
  // other kinds are active only while on the bus.
  appearance.isActive = d.kind == BusDiagnostics::Kind::virtualBus || d.onBus;
  return appearance;
}

}  // namespace

// The cast picks Qt's unsigned 64-bit overload whatever type std::uint64_t is on the platform. In
// a US English locale 1234567 becomes 1,234,567.
std::string DiagnosticsText::grouped(std::uint64_t value) {
  return QLocale().toString(static_cast<qulonglong>(value)).toStdString();
}

MenuSymbol DiagnosticsText::headerSymbol(const BusDiagnostics& d) {
  const auto appearance = appearanceOf(d);
  return MenuSymbol{std::string(PellixUI::BusAppearance::symbol(appearance.kind)),
                    SymbolColor{SymbolColor::Kind::tint, PellixUI::BusAppearance::tint(appearance)}};
}

std::string DiagnosticsText::subtitle(const BusDiagnostics& d) {
  std::vector<std::string> parts{d.model};
  // An empty serial number is treated like a missing one, which keeps two separators from standing
  // side by side.
  if (d.serialNumber && !d.serialNumber->empty()) parts.push_back(*d.serialNumber);
  if (d.peer) parts.push_back(*d.peer);
  return joined(parts, " \u00B7 ");
}

// The order sets the priority: a bus that can't be reached shows that reason as an error, whatever
// its health record says. Otherwise only a warning or error that comes with a summary makes a
// banner; a severity without a summary gives none.
std::optional<VerdictBanner> DiagnosticsText::verdict(const BusDiagnostics& d) {
  if (d.unreachable) return VerdictBanner{Severity::error, *d.unreachable, d.explanation()};
  if ((d.health.severity == Severity::warning || d.health.severity == Severity::error) && d.health.summary)
    return VerdictBanner{d.health.severity, *d.health.summary, d.explanation()};
  return std::nullopt;
}

std::vector<CheckRow> DiagnosticsText::checks(const BusDiagnostics& d) {
  std::vector<CheckRow> rows;
  for (const auto& check : d.checks()) {
    // The row starts with no symbol and the secondary colour. Each case must set the symbol, but
    // only ok, warning and fault override the colour, so unknown and not applicable stay muted.
    CheckRow row{{}, SignalColor::secondary, check.title, check.detail};
    switch (check.state) {
      case BusDiagnostics::Check::State::ok:
        row.symbol = "checkmark.circle.fill";
        row.color = SignalColor::green;
        break;
      case BusDiagnostics::Check::State::warning:
        row.symbol = "exclamationmark.triangle.fill";
        row.color = SignalColor::orange;
        break;
      case BusDiagnostics::Check::State::fault:
        row.symbol = "xmark.octagon.fill";
        row.color = SignalColor::red;
        break;
      case BusDiagnostics::Check::State::unknown:
        row.symbol = "questionmark.circle";
        break;
      case BusDiagnostics::Check::State::notApplicable:
        row.symbol = "minus.circle";
        break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Whole megahertz are printed without decimals and all else with three: 80000000 gives 80 MHz,
// while 24500000 goes through the %.3f branch as 24.5 million hertz with three decimals.
std::string DiagnosticsText::clockLabel(std::int64_t clockHz) {
  const double megahertz = static_cast<double>(clockHz) / 1'000'000.0;
  const std::string number = clockHz % 1'000'000 == 0 ? std::to_string(clockHz / 1'000'000)
                                                      : CANCore::CANLocalization::fill("%.3f", megahertz);
  return appFormat("%@ MHz", "Diagnostics: a controller clock frequency, e.g. “80 MHz”", number);
}

std::string DiagnosticsText::segmentLabel(const CANCore::CANBitTimingSegments& s) {
  // The length of one time quantum in nanoseconds: brp 8 at 80 MHz is 8 × 1e9 / 80e6 = 100. The
  // multiplication is done in double, so it can't overflow an integer, and a clock below 1 Hz
  // gives 0 instead of a division by zero.
  const double quantum = s.clockHz < 1 ? 0 : static_cast<double>(s.brp) * 1'000'000'000.0 / static_cast<double>(s.clockHz);
  // The placeholders are numbered so that a translation may reorder them; the arguments must
  // therefore keep this order and these types.
  return appFormat("tq %1$@ ns · tseg1 %2$lld · tseg2 %3$lld · sjw %4$lld · brp %5$lld · clock %6$@",
                   "Diagnostics: the controller's bit-timing register values", BusDiagnostics::nanos(quantum),
                   static_cast<long long>(s.tseg1), static_cast<long long>(s.tseg2), static_cast<long long>(s.sjw),
                   static_cast<long long>(s.brp), clockLabel(s.clockHz));
}

// Two lines per phase, a readable rate with its sample point and then the raw register values.
// Classic CAN timing has no data phase and stays at two lines; CAN FD timing gives four.
std::string DiagnosticsText::timingLabel(const CANCore::CANBitTiming& timing) {
  std::vector<std::string> lines{
      appFormat("%1$@, sample point %2$.1f%%", "Diagnostics: programmed bit rate and where in the bit it samples",
                BusRows::rateLabel(phaseRate(timing.nominal)), phaseSamplePoint(timing.nominal)),
      segmentLabel(timing.nominal)};
  if (timing.data) {
    lines.push_back(appFormat("Data phase: %1$@, sample point %2$.1f%%", "Diagnostics: the CAN FD data phase's own timing",
                              BusRows::rateLabel(phaseRate(*timing.data)), phaseSamplePoint(*timing.data)));
    lines.push_back(segmentLabel(*timing.data));
  }
  return joined(lines, "\n");
}

// The checks run from the least to the most that Pellix knows about a rate it doesn't set. A
// remote bus comes first, so none of its other rate fields is ever shown. A configurable adapter
// shows its setting, a fixed one the rate worked out from its timing, and one without timing only
// the fact that the device decides.
std::string DiagnosticsText::bitrateLabel(const BusDiagnostics& d) {
  if (d.kind == BusDiagnostics::Kind::remote)
    return appString("Set by host", "Diagnostics: a remote bus's bit rate belongs to its peer machine");
  if (d.bitrateIsConfigurable) return BusRows::rateLabel(d.bitsPerSecond);
  if (d.bitTiming)
    return appFormat("%@, set by the device", "Diagnostics: a fixed-rate adapter's own rate, read back",
                     BusRows::rateLabel(phaseRate(d.bitTiming->nominal)));
  return appString("Set by device", "Diagnostics: a fixed-rate adapter's bit rate is its own");
}

// Two fields are compared: mode is the setting and activeMode what the channel does now. The
// second line appears only when they differ in one direction, set to normal but listening; a bus
// set to listen only returns before that check.
std::string DiagnosticsText::modeLabel(const BusDiagnostics& d) {
  if (d.mode == CANCore::CANMode::listenOnly)
    return appString("Listen only — this bus never transmits", "Diagnostics: the bus is locked read-only");
  std::string text = appString("Normal — transmits and acknowledges", "Diagnostics: the bus takes part in the bus");
  if (d.activeMode == CANCore::CANMode::listenOnly)
    text += "\n" + appString("Listening only right now — no app is live, so Pellix is silent",
                             "Diagnostics: the channel is idle-monitoring despite its setting");
  return text;
}

std::string DiagnosticsText::capabilityLabel(const CANCore::CANChannelCapabilities& c) {
  const char* comment = "Diagnostics: adapter capability";
  std::vector<std::string> parts{c.supportsCANFD ? appString("CAN FD", comment) : appString("Classic CAN", comment)};
  if (c.modes.contains(CANCore::CANMode::listenOnly)) parts.push_back(appString("listen-only", comment));
  // Filtering is mentioned only for these two values; with any other the list just ends earlier.
  if (c.filtering == CANCore::CANFilterSupport::software) parts.push_back(appString("software filtering", comment));
  if (c.filtering == CANCore::CANFilterSupport::hardwareOffload) parts.push_back(appString("hardware filtering", comment));
  return joined(parts, ", ");
}

std::vector<LabelledRow> DiagnosticsText::interfaceRows(const BusDiagnostics& d) {
  const char* field = "Diagnostics field";
  const char* kindComment = "Diagnostics: what kind of bus this is";
  std::vector<LabelledRow> rows;
  std::string kind;
  switch (d.kind) {
    case BusDiagnostics::Kind::adapter:
      kind = appString("USB adapter, owned by Pellix", kindComment);
      break;
    case BusDiagnostics::Kind::virtualBus:
      kind = appString("Virtual bus — software only, no hardware", kindComment);
      break;
    case BusDiagnostics::Kind::remote:
      kind = appString("Remote bus, bridged with cannelloni", kindComment);
      break;
  }
  rows.push_back({appString("Kind", field), kind});
  rows.push_back({appString("Bit rate", field), bitrateLabel(d)});
  // The only row here that can be absent; without timing the list goes straight from the bit rate
  // to the mode.
  if (d.bitTiming) rows.push_back({appString("Timing", field), timingLabel(*d.bitTiming)});
  rows.push_back({appString("Mode", field), modeLabel(d)});
  rows.push_back({appString("Supports", field), capabilityLabel(d.capabilities)});
  rows.push_back({appString("Handle", field), d.handleLabel()});
  return rows;
}

// Counts of zero are left out, so all zeros give an empty string; counterRows checks isEmpty()
// first and then omits the whole row.
std::string DiagnosticsText::errorTotalsLabel(const BusDiagnostics::ErrorTotals& t) {
  std::vector<std::string> parts;
  if (t.busErrors > 0)
    parts.push_back(appFormat("%llu bus errors", "Diagnostics: how many errors the controller reported",
                              static_cast<unsigned long long>(t.busErrors)));
  if (t.errorWarnings > 0)
    parts.push_back(appFormat("%@ × error-warning", "Diagnostics: how many times the controller entered error-warning",
                              grouped(t.errorWarnings)));
  if (t.errorPassives > 0)
    parts.push_back(appFormat("%@ × error-passive", "Diagnostics: how many times the controller entered error-passive",
                              grouped(t.errorPassives)));
  if (t.busOffs > 0)
    parts.push_back(
        appFormat("%@ × bus-off", "Diagnostics: how many times the controller entered bus-off", grouped(t.busOffs)));
  return joined(parts, " \u00B7 ");
}

// Once the count has hit its cap the true number is unknown, so the text gives the cap as a lower
// bound. The age of the last frame is added only when there is one.
std::string DiagnosticsText::idsLabel(const BusDiagnostics& d) {
  std::string text = d.idsSeenSaturated ? appFormat("more than %lld", "Diagnostics: the distinct-id count hit its cap",
                                                    static_cast<long long>(d.idsSeen))
                                        : std::to_string(d.idsSeen);
  if (d.secondsSinceLastFrame)
    text += appFormat(" · last seen %@ ago", "Diagnostics: how long since the last frame",
                      BusDiagnostics::duration(*d.secondsSinceLastFrame));
  return text;
}

std::vector<LabelledRow> DiagnosticsText::counterRows(const BusDiagnostics& d, double now) {
  const char* counter = "Diagnostics counter";
  // Stands in for a missing value so that the row stays in place and an unreported reading isn't
  // mistaken for zero.
  const std::string notReported =
      appString("not reported by this adapter", "Diagnostics: a field the hardware doesn't tell us about");
  const auto frames = [](std::uint64_t total, double perSecond) {
    return appFormat("%1$llu frames · %2$@", "Diagnostics: a frame total and a rate",
                     static_cast<unsigned long long>(total), BusRows::fpsLabel(perSecond));
  };
  std::vector<LabelledRow> rows;
  rows.push_back({appString("Received", counter), frames(d.rxFrames, d.rxFramesPerSecond)});
  rows.push_back({appString("Transmitted", counter), frames(d.txFrames, d.txFramesPerSecond)});
  rows.push_back({appString("Bus load", counter),
                  d.busLoadPercent ? appFormat("%.0f%%", "Bus load as a percentage", *d.busLoadPercent) : notReported});
  rows.push_back({appString("Error counters", counter),
                  d.rxErrors && d.txErrors
                      ? appFormat("receive %1$lld · transmit %2$lld", "Diagnostics: the controller's REC and TEC",
                                  static_cast<long long>(*d.rxErrors), static_cast<long long>(*d.txErrors))
                      : notReported});
  if (!d.errorTotals.isEmpty()) rows.push_back({appString("Error events", counter), errorTotalsLabel(d.errorTotals)});
  rows.push_back({appString("Dropped", counter),
                  appFormat("%llu receive overruns", "Diagnostics: how many times frames were lost",
                            static_cast<unsigned long long>(d.overruns))});
  rows.push_back({appString("IDs seen", counter), idsLabel(d)});
  const auto onBus = d.secondsOnBus(now);
  // The start may lie after `now`, for instance when the wall clock was set back, so a negative
  // time is shown as zero. No value at all means the bus isn't open.
  rows.push_back({appString("On the bus for", counter),
                  onBus ? BusDiagnostics::duration(std::max(0.0, *onBus))
                        : appString("not on the bus", "Diagnostics: the bus isn't open, so nothing is counting")});
  return rows;
}

std::vector<AppRow> DiagnosticsText::apps(const BusDiagnostics& d) {
  std::vector<AppRow> rows;
  for (const auto& client : d.clients)
    rows.push_back({client.name, client.isLive,
                    client.isLive ? appString("live", "Diagnostics: this app has gone on-bus")
                                  : appString("open, not started", "Diagnostics: this app holds the bus but isn't on it")});
  return rows;
}

// The first matching reason wins. A refused rate was never listened at, so it comes before any
// count; a rate the controller couldn't make comes before the frame count, because any frames were
// then read at listenedAt() and not at the rate the row names.
std::string ScanSheetContent::detail(const BitrateScan::Attempt& attempt) {
  if (attempt.refusedTheRate) return *attempt.refusedTheRate;
  if (attempt.ranAtAnotherRate())
    return appFormat("ran at %@ — the adapter’s clock can’t make this rate",
                     "Bit-rate scan: the controller programmed a different rate", BusRows::rateLabel(attempt.listenedAt()));
  if (attempt.framesDecoded > 0)
    return appFormat("Decoded %@", "Bit-rate scan result: this rate read the bus",
                     DiagnosticsText::grouped(attempt.framesDecoded));
  if (attempt.receiveErrors < 1) return appString("nothing decoded", "Bit-rate scan result: silence at this rate");
  return appFormat("nothing decoded, %lld receive errors", "Bit-rate scan result: the adapter heard errors and no frames",
                   static_cast<long long>(attempt.receiveErrors));
}

// Builds the whole sheet afresh from the scan's state. A refusal replaces the explanation and
// rows, a verdict is added only once a scan that wasn't refused has ended, and the buttons depend
// on whether it is still running.
ScanSheetContent ScanSheetContent::make(const BitrateScan& scan, bool isScanning) {
  ScanSheetContent content;
  content.title = appString("Finding the bit rate", "Title of the bit-rate scan sheet");
  if (scan.outcome.isRefused()) {
    content.refusal = scan.outcome.reason;
  } else {
    content.explanation = appString(
        "Pellix is listening at each standard rate in turn. It stops at the first one that reads the bus cleanly.",
        "Explanation at the top of the bit-rate scan sheet");
    for (const auto& attempt : scan.attempts)
      content.rows.push_back({!attempt.refusedTheRate && attempt.framesDecoded > 0, false,
                              BusRows::rateLabel(attempt.bitsPerSecond), attempt.bitsPerSecond == scan.configured,
                              detail(attempt)});
    // The rate under test has no attempt to describe yet, so it gets a row of its own after the
    // finished ones, marked as trying.
    if (scan.trying)
      content.rows.push_back({false, true, BusRows::rateLabel(*scan.trying), false,
                              appString("listening…", "Bit-rate scan: this rate is being tried right now")});
  }

  const auto best = scan.best();
  if (!scan.outcome.isRefused() && !isScanning) {
    switch (scan.outcome.kind) {
      case BitrateScan::Outcome::Case::interrupted:
        content.verdict = Verdict{appString("Stopped early — the bus was needed elsewhere.",
                                            "Bit-rate scan: a client took the bus, or it was cancelled"),
                                  false, true};
        break;
      case BitrateScan::Outcome::Case::completed:
        // Best must be tested before the later branches, which dereference it. Without one,
        // receive errors decide the advice: errors mean signals arrive but can't be read, none
        // means nothing reached the adapter.
        if (!best) {
          if (scan.heardTrafficItCouldNotRead())
            content.verdict = Verdict{
                appString("Something is transmitting on this bus, but none of the standard rates read it. Suspect a "
                          "non-standard bit rate, or CAN-H/CAN-L the wrong way round.",
                          "Bit-rate scan: errors at every rate, so the bus isn't silent"),
                true, false};
          else
            content.verdict = Verdict{
                appString("No rate read anything, and the controller saw no errors either — so nothing reached the "
                          "adapter at all. Either the bus is silent, or check CAN-H/CAN-L and 120Ω termination.",
                          "Bit-rate scan: nothing decoded and no errors at any rate"),
                false, false};
        } else if (scan.suggestsAChange()) {
          content.verdict = Verdict{appFormat("%1$@ read this bus; it is set to %2$@.",
                                              "Bit-rate scan: a different rate worked (found, configured)",
                                              BusRows::rateLabel(best->listenedAt()), BusRows::rateLabel(scan.configured)),
                                    true, false};
        } else {
          content.verdict = Verdict{appString("The rate it is set to is the one that reads this bus, so the trouble is "
                                              "somewhere else.",
                                              "Bit-rate scan: the configured rate was right after all"),
                                    false, false};
        }
        break;
      case BitrateScan::Outcome::Case::refused:
        break;
    }
  }

  // A running scan offers only Stop; once it ends, Done is always there.
  if (isScanning) {
    content.buttons.push_back({Button::Action::stop, appString("Stop", "Bit-rate scan: cancel it"), false, 0});
  } else {
    // This doesn't look at the outcome, so a scan that was stopped early but had already found a
    // better rate still offers it. Set to 500k and read at 250k, the button says Use 250k and
    // carries 250000, the same value as its title.
    if (best && scan.suggestsAChange())
      content.buttons.push_back({Button::Action::use,
                                 appFormat("Use %@", "Bit-rate scan: adopt the rate that worked",
                                           BusRows::rateLabel(best->listenedAt())),
                                 true, best->listenedAt()});
    content.buttons.push_back({Button::Action::done, appString("Done", "Bit-rate scan: dismiss the sheet"), false, 0});
  }
  return content;
}

}  // namespace PellixApp
