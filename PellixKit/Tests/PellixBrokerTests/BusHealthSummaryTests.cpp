/*
 * Checks how the recorded state of one bus is boiled down to a single severity and message. Each
 * case fills in a default set of inputs, passes it to busHealth and compares the whole result,
 * text included. The time is one of the inputs, so the limits on age can be tested to the
 * nanosecond without waiting. Cases that expect ok show when a finding expires or doesn't apply.
 */
#include "PellixBroker/BusHealthSummary.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using PellixBroker::BusHealthInputs;
using PellixProtocol::BusHealth;
using Severity = PellixProtocol::BusHealth::Severity;
using Hint = CANCore::CANBusHealth::Hint;

// Times in the inputs are whole nanoseconds, so the limits can be hit exactly.
constexpr std::uint64_t second = 1'000'000'000ULL;

CANCore::CANChannelStats statsIn(CANCore::CANBusState state) {
  CANCore::CANChannelStats stats;
  stats.busState = state;
  return stats;
}

TEST(BusHealthSummary, FindingsFromTheInputsAlone) {
  struct Case {
    std::string name;
    // Changes a default record in place, so a case names only the inputs that matter to it.
    std::function<void(BusHealthInputs&)> set;
    BusHealth expected;
  };
  const std::vector<Case> cases = {
      {"nothing recorded", [](BusHealthInputs&) {}, BusHealth::ok()},
      {"a remote bus is always ok",
       [](BusHealthInputs& in) {
         in.kind = PellixBroker::BusKind::remote;
         // Bus-off would be an error on an adapter. Here it shows that the kind is looked at
         // first.
         in.stats = statsIn(CANCore::CANBusState::busOff);
       },
       BusHealth::ok()},
      {"bus-off now", [](BusHealthInputs& in) { in.stats = statsIn(CANCore::CANBusState::busOff); },
       BusHealth{Severity::error, "Bus-off — the controller left the bus"}},
      {"repeated bus-offs within the window",
       [](BusHealthInputs& in) {
         in.now = 10 * second;
         in.lastBusOffAt = 6 * second;
         in.busOffsSeen = 2;
       },
       BusHealth{Severity::error, "Going bus-off over and over — the controller can’t stay on the bus"}},
      {"repeated bus-offs exactly 5 s ago",
       [](BusHealthInputs& in) {
         // 10 s − 5 s is exactly the window, and the limit is inclusive. The case with the last
         // one at 4 s, 6 s ago, is outside it.
         in.now = 10 * second;
         in.lastBusOffAt = 5 * second;
         in.busOffsSeen = 2;
       },
       BusHealth{Severity::error, "Going bus-off over and over — the controller can’t stay on the bus"}},
      {"acknowledgement errors, the last exactly 5 s ago",
       [](BusHealthInputs& in) {
         in.now = 10 * second;
         in.acknowledgementErrors = 3;
         in.lastNamedError = {CANCore::CANStatusEvent::ErrorKind::acknowledgement, 5 * second};
       },
       BusHealth{Severity::error, "Nothing is acknowledging what Pellix sends"}},
      {"acknowledgement errors, the last over 5 s ago",
       [](BusHealthInputs& in) {
         // One nanosecond more than 5 s, the smallest step past the limit.
         in.now = 10 * second + 1;
         in.acknowledgementErrors = 3;
         in.lastNamedError = {CANCore::CANStatusEvent::ErrorKind::acknowledgement, 5 * second};
       },
       BusHealth::ok()},
      {"repeated bus-offs long ago",
       [](BusHealthInputs& in) {
         in.now = 10 * second;
         in.lastBusOffAt = 4 * second;
         in.busOffsSeen = 2;
       },
       BusHealth::ok()},
      {"a repeating frame while locked read-only",
       [](BusHealthInputs& in) {
         in.latchedHint = Hint::listenOnlyPreventsAcknowledgement;
         in.configuredMode = CANCore::CANMode::listenOnly;
       },
       BusHealth{Severity::warning, "One frame repeating — locked read-only, so Pellix can’t ACK it"}},
      {"a repeating frame before anyone opened the bus",
       [](BusHealthInputs& in) { in.latchedHint = Hint::listenOnlyPreventsAcknowledgement; },
       BusHealth{Severity::info, "One frame repeating — nothing has this bus open yet"}},
      {"no acknowledgement, transmit errors falling",
       [](BusHealthInputs& in) {
         in.latchedHint = Hint::likelyNoAcknowledgement;
         in.txErrorPeak = 128;
         in.stats = CANCore::CANChannelStats{};
         // 100 is below the peak of 128, so the latched hint no longer counts.
         in.stats->txErrors = 100;
       },
       BusHealth::ok()},
      {"the worst finding wins",
       [](BusHealthInputs& in) {
         // Three findings at once: the error outranks warnings such as the 90 % load.
         in.stats = statsIn(CANCore::CANBusState::passive);
         in.stats->overruns = 1;
         in.loadPercent = 90;
       },
       BusHealth{Severity::error, "Error-passive — the controller has backed off"}},
      {"a high load", [](BusHealthInputs& in) {
         in.stats = CANCore::CANChannelStats{};
         in.loadPercent = 85;
       },
       BusHealth{Severity::warning, "Bus load high (85%)"}},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so nothing carries over.
    BusHealthInputs in;
    c.set(in);
    EXPECT_EQ(PellixBroker::busHealth(in), c.expected) << c.name;
  }
}

}  // namespace
