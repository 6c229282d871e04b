// The diagnostics record on its own: formatters, verdict, explanation and the nine checks as
// pure functions of hand-made records.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "PellixBroker/BusDiagnostics.h"

namespace PellixBroker::testing {
namespace {

using CANCore::CANBusState;
using CANCore::CANMode;
using Hint = CANCore::CANBusHealth::Hint;
using ErrorKind = CANCore::CANStatusEvent::ErrorKind;
using Topic = BusDiagnostics::Check::Topic;
using State = BusDiagnostics::Check::State;
using Severity = PellixProtocol::BusHealth::Severity;

/// An adapter on the bus at 500 kbit/s, error-active, that reports counters and has heard nothing.
BusDiagnostics adapter() {
  // Tests start from this record and change only the fields their row is about. Fields not set
  // here keep their defaults, so a new default in BusDiagnostics can move a row that never
  // mentions the field. The counts of frames, errors and IDs are left that way, which is why an
  // unchanged adapter lands on the "nothing yet" rows.
  BusDiagnostics d;
  d.name = "cnbl1400";
  d.model = "CANable 2.0";
  d.kind = BusDiagnostics::Kind::adapter;
  // 26 is 0x1A, the same number the handle label test formats.
  d.handle = 26;
  d.bitsPerSecond = 500000;
  // The values are clock, prescaler, the two segments and the jump width. A bit is 1 + 13 + 2 = 16
  // quanta, so the rate is 80 MHz / (10 × 16) = 500000 bit/s, equal to bitsPerSecond. The sample
  // point is (1 + 13) / 16 = 87.5 %. Change one without the other and the timing check stops being
  // ok.
  d.bitTiming = CANCore::CANBitTiming{{80'000'000, 10, 13, 2, 1}};
  d.activeMode = CANMode::normal;
  d.modeIsConfigurable = true;
  d.onBus = true;
  d.busState = CANBusState::active;
  // Zero and unset mean different things: 0 is a counter that reads zero, an empty optional is an
  // adapter that reports none. Several rows reset these two to reach the wording for an adapter
  // that can't tell.
  d.rxErrors = 0;
  d.txErrors = 0;
  return d;
}

BusDiagnostics virtualBus() {
  // Neither onBus nor a controller state is set. The checks have to recognise a software bus by
  // its kind, before they look at fields that only an adapter fills in.
  BusDiagnostics d;
  d.name = "vcan0";
  d.model = "Virtual CAN";
  d.kind = BusDiagnostics::Kind::virtualBus;
  // The top bit is set, so the value doesn't fit a signed 64-bit integer and shows that the label
  // is formatted as unsigned.
  d.handle = 0xF000000000000000ULL;
  return d;
}

BusDiagnostics remoteBus() {
  // Reachability is left at its default, which the interface check reports as nothing heard from
  // the peer yet. The rows for a peer that answered, or didn't, set it themselves.
  BusDiagnostics d;
  d.name = "lab";
  d.model = "cannelloni";
  d.kind = BusDiagnostics::Kind::remote;
  d.peer = "10.0.0.7:20000 · tcp";
  return d;
}

TEST(BusDiagnosticsFormat, Durations) {
  // The unit is picked before rounding, so 59.9 is still in the seconds range and prints as "60s",
  // not "1m 00s". Below one second there is one decimal. From a minute up the rest is cut off, not
  // rounded: 3599.9 gives 59m 59s, and 3725 s, which is 1 h 2 min 5 s, loses its 5 s. Hours don't
  // roll over into days, so 90061 is 25h 01m.
  const std::vector<std::pair<double, std::string>> cases{
      {0, "0.0s"},     {0.26, "0.3s"},   {1, "1s"},         {59.9, "60s"},     {60, "1m 00s"},
      {61, "1m 01s"},  {3599.9, "59m 59s"}, {3600, "1h 00m"}, {3725, "1h 02m"}, {90061, "25h 01m"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(BusDiagnostics::duration(seconds), text) << seconds;
}

TEST(BusDiagnosticsFormat, RateLabels) {
  // Only whole multiples of a million use M, so 1500000 becomes 1500k and not 1.5M. A rate that
  // isn't a whole number of thousands keeps three decimals, as 83333 does with 83.333k. Zero falls
  // in the k range.
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {1000000, "1M"}, {2000000, "2M"}, {1500000, "1500k"}, {500000, "500k"},
      {0, "0k"},       {83333, "83.333k"}, {95238, "95.238k"}, {5000, "5k"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(BusDiagnostics::rateLabel(rate), text) << rate;
}

TEST(BusDiagnosticsFormat, HandleLabelsAndTopics) {
  // The same record is relabelled with three handles, from the largest range down to zero. The
  // digits are upper case and not padded.
  auto d = virtualBus();
  EXPECT_EQ(d.handleLabel(), "0xF000000000000000");
  d.handle = 26;
  EXPECT_EQ(d.handleLabel(), "0x1A");
  d.handle = 0;
  EXPECT_EQ(d.handleLabel(), "0x0");

  std::vector<std::string> names;
  // Each topic goes to its raw name and back, so a topic added to one direction of the mapping but
  // not the other fails here.
  for (Topic topic : BusDiagnostics::Check::allTopics) {
    names.emplace_back(BusDiagnostics::Check::rawValue(topic));
    EXPECT_EQ(BusDiagnostics::Check::topicFromRawValue(names.back()), topic);
  }
  // This fixes both the spelling of the raw names and the order of allTopics, which the list of
  // checks follows too.
  EXPECT_EQ(names, (std::vector<std::string>{"interface", "timing", "decoding", "acknowledgement", "controller", "history",
                                             "dropped", "load", "nodes"}));
  // Lookup is exact: a capital letter or an empty name gives no topic, not a default one.
  EXPECT_FALSE(BusDiagnostics::Check::topicFromRawValue("Interface"));
  EXPECT_FALSE(BusDiagnostics::Check::topicFromRawValue(""));
}

TEST(BusDiagnosticsFormat, SecondsOnBusAndInheritedState) {
  auto d = adapter();
  // With no start time the answer is empty and not 0, which would read as a bus that has just
  // opened.
  EXPECT_FALSE(d.secondsOnBus(100));
  d.onBusSince = 1000;
  // Both times are seconds on one clock: 1012.5 − 1000 = 12.5. An empty optional never equals a
  // number, so this also proves that a value came back.
  EXPECT_EQ(d.secondsOnBus(1012.5), 12.5);
  // A time before the start is clamped to 0 rather than giving −100.
  EXPECT_EQ(d.secondsOnBus(900), 0.0);
  EXPECT_FALSE(d.inheritedBusState());
  // The first two numbers are the receive and transmit error counts found at opening. Only the
  // state is passed on by the accessor under test.
  d.inherited = CANCore::CANInheritedHealth{7, 0, CANBusState::warning, true};
  EXPECT_EQ(d.inheritedBusState(), CANBusState::warning);
}

TEST(BusDiagnosticsVerdict, UnreachableWinsThenWarningsAndErrors) {
  auto d = remoteBus();
  // No health finding and no link error means no verdict at all, not an empty string.
  EXPECT_FALSE(d.verdict());
  // An info finding has text but isn't serious enough to be a verdict. Only warning and error get
  // through.
  d.health = {Severity::info, "One frame repeating — nothing has this bus open yet"};
  EXPECT_FALSE(d.verdict());
  d.health = {Severity::warning, "Controller is seeing errors"};
  EXPECT_EQ(d.verdict(), "Controller is seeing errors");
  // Severity alone isn't enough. Without a message there is nothing to show, so the verdict stays
  // empty even for an error.
  d.health = {Severity::error, std::nullopt};
  EXPECT_FALSE(d.verdict());
  // The link error is used although the health record is still an error without text, so it
  // doesn't depend on the health finding.
  d.unreachable = "Connection refused";
  EXPECT_EQ(d.verdict(), "Connection refused");
}

TEST(BusDiagnosticsExplanation, OnlyWhileTheHintStillApplies) {
  auto d = adapter();
  EXPECT_FALSE(d.explanation());

  // The explanation follows the hint and not the counters: both error counters are still 0 here
  // and the text is given all the same.
  d.hint = Hint::likelyBitrateMismatch;
  auto text = d.explanation();
  // A fatal assertion, because the next line dereferences the optional.
  ASSERT_TRUE(text);
  // rfind with position 0 can only match at the start, so this is a prefix test. The rest of the
  // wording can change without breaking it.
  EXPECT_EQ(text->rfind("Receive errors are climbing with tx=0", 0), 0u) << *text;

  // This hint is one the explanation has no text for on an error-active adapter, though the
  // acknowledgement check does act on it.
  d.hint = Hint::listenOnlyPreventsAcknowledgement;
  EXPECT_FALSE(d.explanation());

  // The transmit error counter is falling from its peak: something acknowledges again.
  d.hint = Hint::likelyNoAcknowledgement;
  // Falling means below the peak: 40 is under 96, so the hint is out of date. With the counter at
  // the peak itself, 96 against 96, it isn't falling and the explanation returns.
  d.txErrorPeak = 96;
  d.txErrors = 40;
  EXPECT_FALSE(d.explanation());
  d.txErrors = 96;
  EXPECT_TRUE(d.explanation());

  // Bus-off now: only the bus-off hint explains anything.
  d.busState = CANBusState::busOff;
  d.hint = Hint::likelyRetransmissionStorm;
  EXPECT_FALSE(d.explanation());
  // The same bus-off state now gives a text, so the state filters by hint and doesn't silence
  // explanations altogether.
  d.hint = Hint::busOffPreventsAcknowledgement;
  ASSERT_TRUE(d.explanation());
  EXPECT_EQ(d.explanation()->rfind("The same frame is repeating", 0), 0u);

  // Bus-off twice, the last 3 s ago, error-active now.
  d.busState = CANBusState::active;
  // More than one bus-off with the last one inside a 5 s window counts as still cycling, even
  // though the controller reads error-active at this moment. It is treated like being bus-off now.
  d.busOffsSeen = 2;
  d.secondsSinceBusOff = 3;
  // The transmit counter is still at its peak of 96 from above, so the missing-acknowledgement
  // hint would be explained if it weren't for the recent bus-offs. That makes this loop a test of
  // the bus-off rule and not of the falling counter.
  for (Hint hint : {Hint::likelyBitrateMismatch, Hint::likelyRetransmissionStorm, Hint::likelyNoAcknowledgement}) {
    d.hint = hint;
    EXPECT_FALSE(d.explanation()) << static_cast<int>(hint);
  }
  d.hint = Hint::busOffPreventsAcknowledgement;
  EXPECT_TRUE(d.explanation());
  d.hint = Hint::likelyRetransmissionStorm;
  // Just past the window the storm hint applies again, although the count of bus-offs is still 2.
  // The age of the last one decides, not the count alone.
  d.secondsSinceBusOff = 5.1;
  EXPECT_TRUE(d.explanation());
}

// One row of the table below: a record, the topic to ask about, and the exact state and text
// expected. The label appears in failure messages, since all rows share the same assertions.
struct CheckCase {
  std::string label;
  // A function and not a record, so that the plain makers above and the changed ones from the
  // helper below fit the same column.
  std::function<BusDiagnostics()> record;
  Topic topic;
  State state;
  std::string detail;
};

// Turns a maker and a change into a new maker, so a row states only how it differs from the base.
// The base is a plain function pointer, and the change can be a generic lambda because its type is
// deduced.
template <class F>
std::function<BusDiagnostics()> with(BusDiagnostics (*base)(), F change) {
  // Both are captured by value because the returned function outlives this call. Captured by
  // reference, they would dangle by the time the table is walked.
  return [base, change] {
    // The base is built anew on each call, so no row sees what another one changed.
    auto d = base();
    change(d);
    return d;
  };
}

// Rows of a topic are tried in a fixed order and the first match decides, so moving one in the
// implementation changes results. A decoded frame count and an error hint, for example, both speak
// to decoding. Acknowledgement errors seen earlier beat completed transmissions: 4 errors with 3
// echoes is a warning, not ok. Being off the bus comes first for most adapter topics, but a past
// bus-off is still reported on a closed adapter.
TEST(BusDiagnosticsChecks, EachCheckFollowsTheFirstRowThatApplies) {
  // Many rows sit in pairs on either side of a limit. Receive errors count from 8, less what was
  // there at opening: 20 with 2 since the start stays unknown. Acknowledgement errors are taken
  // out of the bus errors, so 5 with 2 leaves 3, and 2 with 2 leaves none. A load of exactly 80 %
  // is ok and 80.6 % warns. Silence needs at least 10 frames and more than 5 s: 10 frames at 5.1 s
  // warns, 9 frames doesn't.
  const std::vector<CheckCase> cases{
      // Interface
      {"virtual", virtualBus, Topic::interface, State::ok, "Software bus — nothing to be present or absent"},
      {"remote with a link error", with(remoteBus, [](auto& d) { d.unreachable = "Connection refused"; }), Topic::interface,
       State::fault, "Connection refused"},
      {"remote reachable", with(remoteBus, [](auto& d) { d.reachability = PellixProtocol::BusReachability::reachable; }),
       Topic::interface, State::ok, "The peer answered"},
      {"remote unreachable", with(remoteBus, [](auto& d) { d.reachability = PellixProtocol::BusReachability::unreachable; }),
       Topic::interface, State::fault, "The peer didn’t answer"},
      {"remote unknown", remoteBus, Topic::interface, State::unknown, "Nothing heard from the peer yet"},
      {"adapter listening", with(adapter, [](auto& d) { d.activeMode = CANMode::listenOnly; }), Topic::interface, State::ok,
       "On the bus, listening only"},
      {"adapter on the bus", adapter, Topic::interface, State::ok, "On the bus"},
      {"adapter failed to open", with(adapter, [](auto& d) { d.onBus = false; d.openFailure = "The device is in use"; }),
       Topic::interface, State::warning, "Plugged in, but Pellix couldn’t open it: The device is in use"},
      {"adapter closed", with(adapter, [](auto& d) { d.onBus = false; }), Topic::interface, State::unknown,
       "Plugged in, but not open — so there’s nothing to measure"},
      // Bit timing
      {"virtual timing", virtualBus, Topic::timing, State::notApplicable, "A software bus has no bit timing"},
      {"remote timing", remoteBus, Topic::timing, State::notApplicable, "The controller is on the host"},
      {"closed timing", with(adapter, [](auto& d) { d.onBus = false; }), Topic::timing, State::notApplicable, "Not on the bus"},
      {"no timing", with(adapter, [](auto& d) { d.bitTiming.reset(); }), Topic::timing, State::unknown,
       "This adapter doesn’t report what it was programmed with"},
      {"timing ok", adapter, Topic::timing, State::ok, "500k, sample point 87.5%"},
      // 80 MHz / (23 × 7) = 496894 bit/s: 0.62 % off.
      {"timing mismatch", with(adapter, [](auto& d) { d.bitTiming = CANCore::CANBitTiming{{80'000'000, 23, 5, 1, 1}}; }),
       Topic::timing, State::warning, "Set to 500k, but the controller is running 496.894k"},
      // 80 MHz / (1 × 161) = 496894 too, but 83 × 6 quanta at 250 MHz gives 502008: 0.4 % off.
      {"timing within 0.5 %", with(adapter, [](auto& d) { d.bitTiming = CANCore::CANBitTiming{{250'000'000, 83, 4, 1, 1}}; }),
       Topic::timing, State::ok, "502.008k, sample point 83.3%"},
      // The tolerance is 0.5 % of the configured rate, exclusive: 16 quanta at a clock of 16 × R
      // run at exactly R.
      {"timing 0.6 % off",
       with(adapter, [](auto& d) { d.bitTiming = CANCore::CANBitTiming{{7'952'000, 1, 13, 2, 1}}; }),
       Topic::timing, State::warning, "Set to 500k, but the controller is running 497k"},
      {"timing exactly 0.5 % off",
       with(adapter, [](auto& d) { d.bitTiming = CANCore::CANBitTiming{{7'960'000, 1, 13, 2, 1}}; }),
       Topic::timing, State::ok, "497.500k, sample point 87.5%"},
      {"timing 0.4 % off",
       with(adapter, [](auto& d) { d.bitTiming = CANCore::CANBitTiming{{7'968'000, 1, 13, 2, 1}}; }),
       Topic::timing, State::ok, "498k, sample point 87.5%"},
      {"fixed-rate adapter not compared",
       with(adapter, [](auto& d) { d.bitrateIsConfigurable = false; d.bitTiming = CANCore::CANBitTiming{{80'000'000, 20, 13, 2, 1}}; }),
       Topic::timing, State::ok, "250k, sample point 87.5%"},
      // Decoding
      {"closed decoding", with(adapter, [](auto& d) { d.onBus = false; }), Topic::decoding, State::notApplicable, "Not on the bus"},
      {"decoded", with(adapter, [](auto& d) { d.rxFrames = 42; }), Topic::decoding, State::ok, "Decoded 42"},
      {"mismatch hint", with(adapter, [](auto& d) { d.hint = Hint::likelyBitrateMismatch; }), Topic::decoding, State::fault,
       "Traffic is arriving and none of it parses"},
      {"recent CRC error", with(adapter, [](auto& d) { d.lastErrorKind = ErrorKind::crc; d.secondsSinceLastErrorKind = 5.0; }),
       Topic::decoding, State::fault, "Nothing decoded, and the controller reports CRC errors"},
      {"receive errors 7", with(adapter, [](auto& d) { d.rxErrors = 7; }), Topic::decoding, State::unknown,
       "Nothing heard yet — the bus may simply be quiet"},
      {"receive errors 8", with(adapter, [](auto& d) { d.rxErrors = 8; }), Topic::decoding, State::fault,
       "Nothing decoded, and the receive error counter is up"},
      {"inherited receive errors don't count",
       with(adapter, [](auto& d) { d.rxErrors = 20; d.receiveErrorsSinceStart = 2; d.inherited = CANCore::CANInheritedHealth{18, 0, CANBusState::active, true}; }),
       Topic::decoding, State::unknown, "Nothing heard yet — the bus may simply be quiet"},
      {"bus errors, no time", with(adapter, [](auto& d) { d.errorTotals.busErrors = 5; d.acknowledgementErrors = 2; }),
       Topic::decoding, State::warning, "Nothing decoded, and the controller has reported 3 bus errors"},
      {"bus errors, recent",
       with(adapter, [](auto& d) { d.errorTotals.busErrors = 3; d.secondsSinceBusError = 1; }), Topic::decoding, State::fault,
       "Nothing decoded, and the controller has reported 3 bus errors"},
      {"bus errors, earlier",
       with(adapter, [](auto& d) { d.errorTotals.busErrors = 3; d.secondsSinceBusError = 61; }), Topic::decoding, State::warning,
       "Nothing decoded, and 3 bus errors, the last 1m 01s ago"},
      {"only acknowledgement errors", with(adapter, [](auto& d) { d.errorTotals.busErrors = 2; d.acknowledgementErrors = 2; }),
       Topic::decoding, State::unknown, "Nothing heard yet — the bus may simply be quiet"},
      {"no receive counter", with(adapter, [](auto& d) { d.rxErrors.reset(); }), Topic::decoding, State::unknown,
       "Nothing heard yet — and this adapter reports no receive errors, so a bus at the wrong bit rate looks exactly like a quiet one"},
      {"virtual decoding", virtualBus, Topic::decoding, State::unknown, "Nothing heard yet — the bus may simply be quiet"},
      // Acknowledgement
      {"virtual ack", virtualBus, Topic::acknowledgement, State::notApplicable, "A software bus has nothing to acknowledge"},
      {"closed ack", with(adapter, [](auto& d) { d.onBus = false; }), Topic::acknowledgement, State::notApplicable, "Not on the bus"},
      {"one recent ack error",
       with(adapter, [](auto& d) { d.acknowledgementErrors = 1; d.acknowledgementErrorsSeen = 1; d.lastErrorKind = ErrorKind::acknowledgement; d.secondsSinceLastErrorKind = 0.5; }),
       Topic::acknowledgement, State::fault,
       "The controller reports an acknowledgement error — nothing on this bus answered what it sent"},
      {"recent ack errors",
       with(adapter, [](auto& d) { d.acknowledgementErrors = 12; d.acknowledgementErrorsSeen = 12; d.lastErrorKind = ErrorKind::acknowledgement; d.secondsSinceLastErrorKind = 0.5; }),
       Topic::acknowledgement, State::fault,
       "The controller reports 12 acknowledgement errors — nothing on this bus is answering what it sends"},
      {"mismatch hint ack", with(adapter, [](auto& d) { d.hint = Hint::likelyBitrateMismatch; d.txFrames = 5; }),
       Topic::acknowledgement, State::unknown, "Can’t tell while nothing decodes"},
      {"storm", with(adapter, [](auto& d) { d.hint = Hint::likelyRetransmissionStorm; }), Topic::acknowledgement, State::fault,
       "One frame repeating at line rate — nothing is acknowledging it"},
      {"listen-only storm, locked",
       with(adapter, [](auto& d) { d.hint = Hint::listenOnlyPreventsAcknowledgement; d.mode = CANMode::listenOnly; }),
       Topic::acknowledgement, State::warning,
       "One frame repeating — this bus is locked read-only, so Pellix can’t acknowledge it"},
      {"listen-only storm, monitoring", with(adapter, [](auto& d) { d.hint = Hint::listenOnlyPreventsAcknowledgement; }),
       Topic::acknowledgement, State::unknown,
       "One frame repeating — nothing has this bus open, so Pellix is listening silently"},
      {"bus-off storm", with(adapter, [](auto& d) { d.hint = Hint::busOffPreventsAcknowledgement; d.transmitEchoes = 3; }),
       Topic::acknowledgement, State::fault, "One frame repeating — this controller is bus-off, so it can’t acknowledge"},
      {"falling transmit errors",
       with(adapter, [](auto& d) { d.hint = Hint::likelyNoAcknowledgement; d.txErrorPeak = 96; d.txErrors = 40; }),
       Topic::acknowledgement, State::warning, "Transmit errors are falling from 96 — something is acknowledging again"},
      {"climbing transmit errors", with(adapter, [](auto& d) { d.hint = Hint::likelyNoAcknowledgement; d.txErrors = 128; }),
       Topic::acknowledgement, State::fault,
       "Transmit errors are climbing and receive errors aren’t — this bus is being transmitted on and nothing is answering"},
      {"ack errors earlier",
       with(adapter, [](auto& d) { d.acknowledgementErrorsSeen = 4; d.secondsSinceAcknowledgementError = 75; }),
       Topic::acknowledgement, State::warning, "4 acknowledgement errors earlier, the last 1m 15s ago — nothing was answering then"},
      {"ack errors earlier, no time", with(adapter, [](auto& d) { d.acknowledgementErrorsSeen = 4; d.transmitEchoes = 3; }),
       Topic::acknowledgement, State::warning, "4 acknowledgement errors earlier — nothing was answering then"},
      {"transmissions completing", with(adapter, [](auto& d) { d.transmitEchoes = 3; }), Topic::acknowledgement, State::ok,
       "Transmissions are completing, so something is acknowledging them"},
      {"sent with no counter", with(adapter, [](auto& d) { d.txFrames = 5; d.txErrors.reset(); }), Topic::acknowledgement,
       State::unknown, "Sent 5, with no way to tell whether they went out"},
      {"sent cleanly", with(adapter, [](auto& d) { d.txFrames = 5; }), Topic::acknowledgement, State::ok,
       "Transmissions are completing with no transmit errors, so something is acknowledging them"},
      {"sent with errors", with(adapter, [](auto& d) { d.txFrames = 5; d.txErrors = 8; }), Topic::acknowledgement,
       State::warning, "Sent 5, and the transmit error counter is at 8 — at least one didn’t go out"},
      {"read-only", with(adapter, [](auto& d) { d.mode = CANMode::listenOnly; }), Topic::acknowledgement, State::unknown,
       "This bus is read-only — it never transmits, so there’s nothing to acknowledge"},
      {"receiving only", with(adapter, [](auto& d) { d.rxFrames = 9; }), Topic::acknowledgement, State::unknown,
       "This bus hasn’t transmitted, so nothing of its own has needed acknowledging — it is acknowledging what it receives"},
      {"nothing yet", adapter, Topic::acknowledgement, State::unknown,
       "This bus hasn’t transmitted anything yet, so there’s nothing to acknowledge"},
      // Controller
      {"virtual controller", virtualBus, Topic::controller, State::notApplicable, "A software bus has no controller"},
      {"no state", with(adapter, [](auto& d) { d.busState.reset(); }), Topic::controller, State::unknown,
       "This adapter doesn’t report controller state"},
      {"active", adapter, Topic::controller, State::ok, "Error-active — normal"},
      {"warning, coming down",
       with(adapter, [](auto& d) { d.busState = CANBusState::warning; d.txErrorPeak = 96; d.txErrors = 40; }),
       Topic::controller, State::warning, "Error-warning, and the counters are coming down (receive 0, transmit 40)"},
      {"warning, no counters",
       with(adapter, [](auto& d) { d.busState = CANBusState::warning; d.rxErrors.reset(); d.txErrors.reset(); }),
       Topic::controller, State::warning, "Error-warning — the controller is seeing errors"},
      {"passive now", with(adapter, [](auto& d) { d.busState = CANBusState::passive; }), Topic::controller, State::fault,
       "Error-passive — the controller has backed off"},
      {"passive inherited",
       with(adapter, [](auto& d) { d.busState = CANBusState::passive; d.inherited = CANCore::CANInheritedHealth{130, 0, CANBusState::passive, true}; }),
       Topic::controller, State::fault, "Error-passive — and already was when Pellix opened this channel"},
      {"passive inherited but errors since",
       with(adapter, [](auto& d) { d.busState = CANBusState::passive; d.errorTotals.busErrors = 1; d.inherited = CANCore::CANInheritedHealth{130, 0, CANBusState::passive, true}; }),
       Topic::controller, State::fault, "Error-passive — the controller has backed off"},
      {"bus-off inherited",
       with(adapter, [](auto& d) { d.busState = CANBusState::busOff; d.inherited = CANCore::CANInheritedHealth{0, 255, CANBusState::busOff, true}; }),
       Topic::controller, State::fault, "Bus-off — and already was when Pellix opened this channel"},
      {"bus-off", with(adapter, [](auto& d) { d.busState = CANBusState::busOff; }), Topic::controller, State::fault,
       "Bus-off — the controller has taken itself off the bus"},
      // Earlier faults
      {"virtual history", virtualBus, Topic::history, State::notApplicable, "A software bus has no controller to lose"},
      {"bus-off twice, 3 s ago", with(adapter, [](auto& d) { d.busOffsSeen = 2; d.secondsSinceBusOff = 3; }), Topic::history,
       State::fault, "Went bus-off 2 times, last 3s ago"},
      {"bus-off once, long ago", with(adapter, [](auto& d) { d.busOffsSeen = 1; d.secondsSinceBusOff = 3725; }), Topic::history,
       State::warning, "Went bus-off once, last 1h 02m ago"},
      {"bus-off while closed", with(adapter, [](auto& d) { d.onBus = false; d.busState.reset(); d.busOffsSeen = 1; }),
       Topic::history, State::warning, "Went bus-off once"},
      {"history closed", with(adapter, [](auto& d) { d.onBus = false; }), Topic::history, State::notApplicable, "Not on the bus"},
      {"history without state", with(adapter, [](auto& d) { d.busState.reset(); }), Topic::history, State::unknown,
       "This adapter doesn’t report controller state"},
      {"no bus-off", adapter, Topic::history, State::ok, "No bus-off seen"},
      // Dropped frames
      {"closed dropped", with(adapter, [](auto& d) { d.onBus = false; }), Topic::dropped, State::notApplicable, "Not on the bus"},
      {"overruns", with(adapter, [](auto& d) { d.overruns = 3; }), Topic::dropped, State::warning,
       "3 receive overruns — frames were lost"},
      {"no overruns", virtualBus, Topic::dropped, State::ok, "None"},
      // Bus load
      {"remote load", with(remoteBus, [](auto& d) { d.onBus = true; }), Topic::load, State::notApplicable,
       "The host owns the bit rate, so there’s nothing to measure against"},
      {"unknown load", adapter, Topic::load, State::notApplicable,
       "This adapter’s bit rate isn’t known, so there’s nothing to measure against"},
      {"load 80 %", with(adapter, [](auto& d) { d.busLoadPercent = 80.0; }), Topic::load, State::ok, "80%"},
      {"load 80.6 %", with(adapter, [](auto& d) { d.busLoadPercent = 80.6; }), Topic::load, State::warning, "81%"},
      // Other nodes
      {"closed nodes", with(adapter, [](auto& d) { d.onBus = false; }), Topic::nodes, State::notApplicable, "Not on the bus"},
      {"nobody", adapter, Topic::nodes, State::unknown, "Nothing else has spoken on this bus"},
      {"talking", with(adapter, [](auto& d) { d.idsSeen = 4; d.rxFrames = 40; d.secondsSinceLastFrame = 5.0; }), Topic::nodes,
       State::ok, "distinct IDs: 4"},
      {"saturated", with(adapter, [](auto& d) { d.idsSeen = 4096; d.idsSeenSaturated = true; d.rxFrames = 9000; }),
       Topic::nodes, State::ok, "distinct IDs: more than 4096"},
      {"silent after 10 frames", with(adapter, [](auto& d) { d.idsSeen = 2; d.rxFrames = 10; d.secondsSinceLastFrame = 5.1; }),
       Topic::nodes, State::warning, "distinct IDs: 2, but nothing for 5s"},
      {"silent after 9 frames", with(adapter, [](auto& d) { d.idsSeen = 2; d.rxFrames = 9; d.secondsSinceLastFrame = 5.1; }),
       Topic::nodes, State::ok, "distinct IDs: 2, last seen 5s ago"},
  };
  for (const auto& c : cases) {
    // Only the row's own topic is asked, so a record may be odd for the other eight without
    // affecting the result.
    const auto check = c.record().check(c.topic);
    EXPECT_EQ(check.topic, c.topic) << c.label;
    // Non-fatal expectations, so one wrong row doesn't hide those after it. State and text are
    // compared apart because a row can get one right and the other wrong.
    EXPECT_EQ(check.state, c.state) << c.label;
    EXPECT_EQ(check.detail, c.detail) << c.label;
  }
}

TEST(BusDiagnosticsChecks, NineChecksInTopicOrderWithTheirTitles) {
  const auto all = virtualBus().checks();
  // Fatal, because the loop below uses the same index into allTopics.
  ASSERT_EQ(all.size(), 9u);
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].topic, BusDiagnostics::Check::allTopics[i]);
    // The id is the topic itself, so it is unique within the list only as long as each topic has
    // one check.
    EXPECT_EQ(all[i].id(), all[i].topic);
    titles.push_back(all[i].title);
  }
  // Titles are what a reader sees and differ from the raw names: "history" is titled "Earlier
  // faults" and "nodes" is "Other nodes".
  EXPECT_EQ(titles, (std::vector<std::string>{"Interface", "Bit timing", "Decoding", "Acknowledgement", "Controller",
                                              "Earlier faults", "Dropped frames", "Bus load", "Other nodes"}));
}

TEST(BusDiagnosticsChecks, AVirtualBusIsMeasuredAsIfOnTheBus) {
  // onBus stays unset on purpose. An adapter that isn't on the bus answers "Not on the bus" for
  // decoding, dropped frames and other nodes, and a virtual bus must not.
  auto d = virtualBus();
  // 12 frames is above the 10 that silence needs, but no age of the last frame is set, so the
  // nodes check stays ok.
  d.rxFrames = 12;
  d.idsSeen = 3;
  d.busLoadPercent = 12.4;
  std::vector<State> states;
  for (const auto& check : d.checks()) states.push_back(check.state);
  // The four that don't apply are timing, acknowledgement, controller and history, which all need
  // a real controller.
  EXPECT_EQ(states, (std::vector<State>{State::ok, State::notApplicable, State::ok, State::notApplicable, State::notApplicable,
                                        State::notApplicable, State::ok, State::ok, State::ok}));
  // 12.4 is rounded to a whole percent for display.
  EXPECT_EQ(d.check(Topic::load).detail, "12%");
}

}  // namespace
}  // namespace PellixBroker::testing
