/*
 * Condenses one bus's recorded state into a single severity and line of text. Checks run in a
 * fixed order over a snapshot of inputs, each appending a finding to a local list, and the list is
 * then reduced to one entry. Nothing is kept between calls, so the result depends on the inputs
 * alone, including the time passed in as `now`.
 */
#include "PellixBroker/BusHealthSummary.h"

#include <string_view>
#include <vector>

#include "PellixBroker/ModuleText.h"

namespace PellixBroker {

using Severity = PellixProtocol::BusHealth::Severity;

PellixProtocol::BusHealth busHealth(const BusHealthInputs& in) {
  if (in.kind != BusKind::physical) return PellixProtocol::BusHealth::ok();
  const std::uint64_t now = in.now;
  constexpr std::uint64_t recentWindow = 5'000'000'000ULL;
  // An absent time is not recent. A time later than `now` counts as recent and is tested first,
  // because the unsigned subtraction would wrap: 7 - 10 gives a huge age.
  auto recent = [now](std::optional<std::uint64_t> at) { return at && (now < *at || now - *at <= recentWindow); };
  std::vector<PellixProtocol::BusHealth> findings;
  auto add = [&findings](Severity severity, std::string_view text) {
    findings.push_back(PellixProtocol::BusHealth{severity, moduleString(text)});
  };
  using Hint = CANCore::CANBusHealth::Hint;

  // With this hint latched, the switch below reports bus-off in its own words. Adding an equally
  // severe error here would come first and hide that text.
  if (in.latchedHint != Hint::busOffPreventsAcknowledgement) {
    if (in.stats && in.stats->busState == CANCore::CANBusState::busOff)
      add(Severity::error, "Bus-off — the controller left the bus");
    else if (recent(in.lastBusOffAt) && in.busOffsSeen >= 2)
      add(Severity::error, "Going bus-off over and over — the controller can’t stay on the bus");
  }
  if (in.acknowledgementErrors > 0 && in.lastNamedError &&
      in.lastNamedError->first == CANCore::CANStatusEvent::ErrorKind::acknowledgement && recent(in.lastNamedError->second))
    add(Severity::error, "Nothing is acknowledging what Pellix sends");
  if (in.latchedHint) {
    switch (*in.latchedHint) {
      case Hint::likelyBitrateMismatch:
        add(Severity::error, "Nothing decodes — suspect the wrong bit rate");
        break;
      case Hint::likelyRetransmissionStorm:
        add(Severity::warning, "One frame repeating — suspect 120Ω termination");
        break;
      case Hint::listenOnlyPreventsAcknowledgement:
        if (in.configuredMode == CANCore::CANMode::listenOnly)
          add(Severity::warning, "One frame repeating — locked read-only, so Pellix can’t ACK it");
        else
          add(Severity::info, "One frame repeating — nothing has this bus open yet");
        break;
      case Hint::busOffPreventsAcknowledgement:
        add(Severity::error, "One frame repeating — bus-off, so Pellix can’t ACK it");
        break;
      case Hint::likelyNoAcknowledgement: {
        const std::optional<std::int64_t> txErrors = in.stats ? in.stats->txErrors : std::nullopt;
        // A count below its peak means errors are draining: with a peak of 128, 96 adds nothing
        // but 128 adds the error. Without a count, any non-zero peak is taken as recovering.
        const bool recovering = txErrors ? *txErrors < in.txErrorPeak : in.txErrorPeak > 0;
        if (!recovering) add(Severity::error, "Nothing is acknowledging what Pellix sends");
        break;
      }
    }
  }
  if (in.stats) {
    if (in.stats->busState == CANCore::CANBusState::warning)
      add(Severity::warning, "Controller is seeing errors");
    else if (in.stats->busState == CANCore::CANBusState::passive)
      add(Severity::error, "Error-passive — the controller has backed off");
    if (in.stats->overruns > 0) add(Severity::warning, "Frames dropped — the host couldn’t keep up");
    // Exactly 80 adds nothing, while 80.4 does and is shown rounded as 80%.
    if (const auto& percent = in.loadPercent; percent && *percent > 80)
      findings.push_back(PellixProtocol::BusHealth{Severity::warning, moduleFormat("Bus load high (%.0f%%)", *percent)});
  }
  if (findings.empty()) return PellixProtocol::BusHealth::ok();
  const PellixProtocol::BusHealth* worst = &findings.front();
  // The strict comparison keeps the earliest of equal severities, so reordering the checks above
  // changes which text wins: dropped frames beat high load, both being warnings.
  for (const auto& finding : findings)
    if (finding.severity > worst->severity) worst = &finding;
  return *worst;
}

}  // namespace PellixBroker
