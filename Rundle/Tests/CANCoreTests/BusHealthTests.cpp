/*
 * Feeds hand-made frames and status events into a bus health value and checks which hint, if any,
 * each one brings out. Frames drive the repetition hints, which need 100 identical frames close
 * together, while error counters and bus state drive the mismatch and missing-acknowledgement
 * hints. The two kinds of input interact: a received frame rules out the mismatch hint, and the
 * bus state or the mode selects the wording of the repetition hint. Health values carry their
 * history from call to call, so the order of the events matters and most cases start with a fresh
 * one.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CANCore/CANBusHealth.h"
#include "CANCore/CANLocalization.h"
#include "CANCore/Strings.h"

using namespace CANCore;
using Hint = CANBusHealth::Hint;

namespace {

// Two calls with the same byte give frames that count as identical; only the timestamp, in
// microseconds, differs. Pass another `byte` to get a frame that breaks a run.
CANFrame received(std::optional<std::uint64_t> timestamp, std::uint8_t byte = 0xAA) {
  CANFrame frame(0x123, false, false, false, false, false, {byte, 0x01});
  frame.timestamp = timestamp;
  return frame;
}

// The receive counter comes before the transmit counter here. An empty optional stands for a value
// the event does not report, which is not the same as 0.
CANStatusEvent status(std::optional<CANBusState> state, std::optional<std::int64_t> rx, std::optional<std::int64_t> tx) {
  return CANStatusEvent(CANStatusEvent::Kind::error, state, rx, tx);
}

// Feeds `count` identical frames `gap` µs apart; returns the hints with the index of the frame.
std::vector<std::pair<int, Hint>> run(CANBusHealth& health, int count, std::uint64_t gap, std::uint64_t start = 0) {
  std::vector<std::pair<int, Hint>> hints;
  // Frame i is stamped start + i * gap, so 99 frames with a gap of 1000 from 0 end at 98000. The
  // next frame a test adds by hand has to be placed relative to that last stamp. The reported
  // index counts from 1.
  for (int i = 0; i < count; ++i)
    if (auto hint = health.observe(received(start + static_cast<std::uint64_t>(i) * gap))) hints.emplace_back(i + 1, *hint);
  return hints;
}

}  // namespace

// The hint appears when the count reaches 100, and its kind depends on mode and last bus state.
// Listen-only takes precedence over bus-off, as the third row has both; a merely passive state
// leaves the general storm hint.
TEST(CANBusHealth, RepetitionHintOnTheHundredthIdenticalFrameOnly) {
  struct Case {
    CANMode mode;
    std::optional<CANBusState> lastState;
    Hint hint;
  };
  const Case cases[] = {
      {CANMode::normal, std::nullopt, Hint::likelyRetransmissionStorm},
      {CANMode::loopback, CANBusState::passive, Hint::likelyRetransmissionStorm},
      {CANMode::listenOnly, CANBusState::busOff, Hint::listenOnlyPreventsAcknowledgement},
      {CANMode::normal, CANBusState::busOff, Hint::busOffPreventsAcknowledgement},
  };
  for (const Case& c : cases) {
    CANBusHealth health(c.mode);
    // The event carries a state but no counters, so it sets the bus state without being able to
    // raise a counter-based hint itself.
    if (c.lastState) health.observe(status(c.lastState, std::nullopt, std::nullopt));
    // 150 frames go 50 past the threshold, which shows that the hint is not repeated while the
    // same run continues.
    const auto hints = run(health, 150, 1000);
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0], std::make_pair(100, c.hint));
    // Never again in the life of the value, even after a new run.
    EXPECT_TRUE(run(health, 150, 1000, 10'000'000).empty());
  }
}

TEST(CANBusHealth, WhatBreaksOrNeverFormsARun) {
  {
    CANBusHealth health;
    // A gap of 2001 µs is one above the limit, so each frame starts a new run and 200 of them
    // never add up.
    EXPECT_TRUE(run(health, 200, 2001).empty());
  }
  {
    CANBusHealth health;
    // Without a timestamp the distance between frames is unknown, so identical content alone never
    // counts.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(health.observe(received(std::nullopt)), std::nullopt);
  }
  {
    // A different frame in the middle restarts the count.
    CANBusHealth health;
    // Stops one short of the threshold: one more matching frame would fire, so the next line shows
    // whether the run was really broken.
    EXPECT_TRUE(run(health, 99, 1000).empty());
    EXPECT_EQ(health.observe(received(99'000, 0xBB)), std::nullopt);
    // The count starts again at 1 with the frame at 100000, so it takes all 100 frames here to
    // reach the hint.
    EXPECT_EQ(run(health, 100, 1000, 100'000).size(), 1u);
  }
  {
    // A timestamp going back breaks the run.
    CANBusHealth health;
    // These frames end at 1098000, so the following one, stamped 0, lies before its predecessor
    // and cannot be the 100th of the run.
    EXPECT_TRUE(run(health, 99, 1000, 1'000'000).empty());
    EXPECT_EQ(health.observe(received(0)), std::nullopt);
  }
  {
    // Echoes of our own transmissions neither break nor extend a run, and are not valid frames.
    CANBusHealth health;
    EXPECT_TRUE(run(health, 99, 1000).empty());
    // The payload differs on purpose: if echoes were compared with the run, this one would break
    // it.
    CANFrame echo = received(99'000, 0xCC);
    echo.isTransmit = true;
    EXPECT_EQ(health.observe(echo), std::nullopt);
    // This is the 100th received frame, 1500 µs after the previous received one at 98000. It fires
    // only if the echo in between left both the count and the last frame alone.
    EXPECT_EQ(health.observe(received(99'500)), Hint::likelyRetransmissionStorm);

    CANBusHealth fresh;
    // A received frame would rule out the mismatch hint, so the hint on the next line proves that
    // the echo was not taken for one.
    EXPECT_EQ(fresh.observe(echo), std::nullopt);
    EXPECT_EQ(fresh.observe(status(CANBusState::passive, 128, 0)), Hint::likelyBitrateMismatch);
  }
  {
    // The error state indicator is not compared; the bit-rate switch is.
    CANBusHealth health;
    for (int i = 0; i < 99; ++i) {
      CANFrame f = received(static_cast<std::uint64_t>(i) * 1000);
      f.isFD = true;
      // Alternates between 0 and 1, so a comparison that included this flag would restart the
      // count at every frame.
      f.errorStateIndicator = i % 2;
      EXPECT_EQ(health.observe(f), std::nullopt);
    }
    CANFrame last = received(99'000);
    // The FD flag is compared, so the 100th frame must carry it like the 99 before it.
    last.isFD = true;
    EXPECT_EQ(health.observe(last), Hint::likelyRetransmissionStorm);
  }
}

// Each row changes a single member of the 100th frame, so a failure points at that member alone.
TEST(CANBusHealth, IdenticalMeansTheSameIdentifierKindFlagsAndBytesAtMost2000MicrosecondsApart) {
  // 99 identical frames, then a 100th that differs in one compared member: no hint. A member
  // that is not compared (the error state indicator, the shared timestamp) keeps the run.
  struct Case {
    const char* name;
    std::function<void(CANFrame&)> change;
    bool continuesTheRun;
  };
  // The 100th frame starts at 99000, 1000 µs after the 99th. Adding 1001 therefore makes the gap
  // 2001 and breaks the run, adding 1000 makes it exactly 2000 and keeps it, and subtracting 1000
  // gives both frames the same stamp, which also keeps it.
  const Case cases[] = {
      {"identifier", [](CANFrame& f) { f.id = 0x124; }, false},
      {"extended", [](CANFrame& f) { f.isExtended = true; }, false},
      {"remote", [](CANFrame& f) { f.isRemote = true; }, false},
      {"FD", [](CANFrame& f) { f.isFD = true; }, false},
      {"bit-rate switch", [](CANFrame& f) { f.bitrateSwitch = true; }, false},
      {"a data byte", [](CANFrame& f) { f.data = CANPayload({0xAA, 0x02}); }, false},
      {"the length", [](CANFrame& f) { f.data = CANPayload({0xAA}); }, false},
      {"2001 µs later", [](CANFrame& f) { f.timestamp = *f.timestamp + 1001; }, false},
      {"no timestamp", [](CANFrame& f) { f.timestamp.reset(); }, false},
      {"error state indicator", [](CANFrame& f) { f.errorStateIndicator = true; }, true},
      {"shared timestamp", [](CANFrame& f) { f.sharedTimestamp = 42; }, true},
      {"exactly 2000 µs later", [](CANFrame& f) { f.timestamp = *f.timestamp + 1000; }, true},
      {"at the same moment", [](CANFrame& f) { f.timestamp = *f.timestamp - 1000; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CANBusHealth health;
    EXPECT_TRUE(run(health, 99, 1000).empty());
    CANFrame hundredth = received(99'000);
    c.change(hundredth);
    const auto hint = health.observe(hundredth);
    if (c.continuesTheRun)
      EXPECT_EQ(hint, Hint::likelyRetransmissionStorm);
    else
      EXPECT_EQ(hint, std::nullopt);
  }
  // Neighbours exactly 2000 µs apart form a run.
  CANBusHealth spaced;
  // Comparing the whole list checks both that there is one hint and that it came with frame 100,
  // not earlier.
  EXPECT_EQ(run(spaced, 100, 2000), (std::vector<std::pair<int, Hint>>{{100, Hint::likelyRetransmissionStorm}}));
}

// The hint needs a single event with a passive or bus-off state and a receive counter above 0,
// while the transmit counter is 0 or absent. It also needs a history without received frames and
// without a transmit counter above 0.
TEST(CANBusHealth, BitrateMismatch) {
  struct Case {
    std::vector<CANEvent> before;
    CANStatusEvent event;
    std::optional<Hint> hint;
  };
  // Rows with a filled first member test the history. In the fourth, a transmit counter of 8
  // blocks the hint although it fell back to 0 before the event. In the last, the passive state
  // came with an earlier event, and a later one that has only counters does not borrow it.
  const Case cases[] = {
      {{}, status(CANBusState::passive, 128, 0), Hint::likelyBitrateMismatch},
      {{}, status(CANBusState::busOff, 1, std::nullopt), Hint::likelyBitrateMismatch},
      {{received(1)}, status(CANBusState::passive, 128, 0), std::nullopt},
      {{status(std::nullopt, 0, 8), status(std::nullopt, 0, 0)}, status(CANBusState::passive, 128, 0), std::nullopt},
      {{}, status(CANBusState::passive, 128, 1), std::nullopt},
      {{}, status(CANBusState::warning, 128, 0), std::nullopt},
      {{}, status(CANBusState::passive, 0, 0), std::nullopt},
      {{}, status(CANBusState::passive, std::nullopt, 0), std::nullopt},
      {{status(CANBusState::passive, std::nullopt, std::nullopt)}, status(std::nullopt, 128, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    CANBusHealth health;
    // The preparing events must stay silent themselves; otherwise the hint would already be spent
    // before the event under test.
    for (const CANEvent& e : c.before) EXPECT_EQ(health.observe(e), std::nullopt);
    EXPECT_EQ(health.observe(c.event), c.hint);
    EXPECT_EQ(health.observe(c.event), std::nullopt);  // once only
  }
}

// The hint fires once the transmit counter has risen by 32 or more from its starting point while
// the receive counter has not risen. A rise of the receive counter or a fall of the transmit
// counter moves the starting point to that event.
TEST(CANBusHealth, NoAcknowledgement) {
  struct Case {
    // Transmit counter first, receive counter second: the reverse of the parameter order of
    // `status`.
    std::vector<std::pair<std::int64_t, std::int64_t>> txRx;
    int firesAt;  // 1-based index, 0: never
  };
  // In the third row the receive counter rises at {16, 6}, so counting restarts from 16 and 48 -
  // 16 = 32 is reached at the seventh event. In the fourth the fall to 8 restarts it, and 32 - 8 =
  // 24 is not enough.
  const Case cases[] = {
      {{{0, 5}, {8, 5}, {16, 5}, {24, 5}, {32, 5}}, 5},
      {{{0, 5}, {8, 5}, {16, 6}, {24, 6}, {32, 6}}, 0},                       // the receive counter rose: restart
      {{{0, 5}, {8, 5}, {16, 6}, {24, 6}, {32, 6}, {40, 6}, {48, 6}}, 7},
      {{{0, 5}, {16, 5}, {8, 5}, {24, 5}, {32, 5}}, 0},                       // the transmit counter fell
      {{{0, 0}, {40, 0}}, 2},
      {{{0, 0}, {40, 0}, {0, 0}, {40, 0}}, 2},                                // once only
      {{{INT64_MIN, 0}, {INT64_MAX, 0}}, 2},                                  // huge rise: no overflow
  };
  for (const Case& c : cases) {
    CANBusHealth health;
    health.observe(received(1));  // a valid frame: no mismatch hint in the way
    for (std::size_t i = 0; i < c.txRx.size(); ++i) {
      // No bus state is passed, so only the counters can decide the result.
      const auto hint = health.observe(status(std::nullopt, c.txRx[i].second, c.txRx[i].first));
      if (static_cast<int>(i + 1) == c.firesAt)
        EXPECT_EQ(hint, Hint::likelyNoAcknowledgement) << i;
      else
        EXPECT_EQ(hint, std::nullopt) << i;
    }
  }
  // An event that lacks a counter changes nothing.
  CANBusHealth health;
  health.observe(status(std::nullopt, 5, 0));
  // If this event were used, its 30 would make the following 16 look like a fall and restart the
  // count there. The last rise would then be 16 instead of 32 - 0 = 32, and no hint would come.
  health.observe(status(std::nullopt, std::nullopt, 30));
  health.observe(status(std::nullopt, 5, 16));
  EXPECT_EQ(health.observe(status(std::nullopt, 5, 32)), Hint::likelyNoAcknowledgement);
}

// One value goes through the conditions for three hints in turn, each held longer than needed or
// repeated, and the collected list must show each hint once and in this order.
TEST(CANBusHealth, EachHintFiresOnceInOneLife) {
  CANBusHealth health(CANMode::normal);
  std::vector<Hint> fired;
  auto feed = [&](const CANEvent& e) {
    if (auto h = health.observe(e)) fired.push_back(*h);
  };
  // Has to come before the frames, because a received frame would rule out the mismatch hint.
  feed(status(CANBusState::passive, 128, 0));
  for (int i = 0; i < 250; ++i) feed(received(static_cast<std::uint64_t>(i) * 1000));
  // The receive counter stays at 128, so the rise reaches 32 at the third event; going on to 64
  // would be enough for a second hint if the first did not block it.
  for (std::int64_t tx : {0, 16, 32, 48, 64}) feed(status(std::nullopt, 128, tx));
  feed(status(CANBusState::passive, 200, 0));
  EXPECT_EQ(fired, (std::vector<Hint>{Hint::likelyBitrateMismatch, Hint::likelyRetransmissionStorm,
                                      Hint::likelyNoAcknowledgement}));
}

TEST(CANBusHealth, Messages) {
  // Binding the domain to no catalogue selects the built-in English texts, which the comparison
  // below needs.
  CANLocalization::bindDomain(Strings::domain, std::nullopt);
  const std::pair<Hint, std::string> texts[] = {
      {Hint::likelyBitrateMismatch,
       "receive errors are climbing with tx=0 and no valid frames decoded — this adapter hears traffic it can’t "
       "read. Suspect a bitrate mismatch (try another rate), or swapped CAN-H/L / missing 120Ω termination."},
      {Hint::likelyRetransmissionStorm,
       "the same frame is repeating back-to-back at line rate (100+ identical frames with no inter-frame gap) — the "
       "transmitter isn’t seeing acknowledgements and is auto-retransmitting. The bus can read them fine, so error "
       "counters stay clean; suspect missing or incorrect 120Ω termination, or another wiring/ACK fault."},
      {Hint::listenOnlyPreventsAcknowledgement,
       "the same frame is repeating back-to-back at line rate (100+ identical frames with no inter-frame gap) — the "
       "transmitter isn’t seeing acknowledgements, and this channel is in listen-only, so it is not providing one (an "
       "acknowledgement is a transmission). CAN needs at least two participating nodes: if nothing else on this bus "
       "acknowledges, nothing can transmit successfully. Reopen in normal mode — a channel that never sends still "
       "puts no traffic on the bus — or, if other nodes are present, check 120Ω termination and the ACK path."},
      {Hint::busOffPreventsAcknowledgement,
       "the same frame is repeating back-to-back at line rate (100+ identical frames with no inter-frame gap) — the "
       "transmitter isn’t seeing acknowledgements, and this adapter’s controller has gone bus-off, so it is not "
       "providing one (a bus-off controller is detached from the bus and transmits nothing). Restart the channel to "
       "rejoin the bus — but bus-off follows ~32 consecutive failed transmissions, so find what caused those first "
       "(wrong bitrate, missing 120Ω termination, or no other node acknowledging) or it will latch again."},
      {Hint::likelyNoAcknowledgement,
       "this channel’s transmit error counter is climbing (32+ with no successful transmission) while its receive "
       "counter stays put — it is transmitting and nothing is acknowledging. A CAN transmission needs a second "
       "working node to acknowledge it: check that something else on this bus is powered and awake, that it is at "
       "the same bit rate, and that 120Ω termination and CAN-H/L wiring are intact. A transmit path that never "
       "reaches the bus at all looks identical from here."},
  };
  // The texts are compared in full, typographic apostrophes and dashes included, so any edit of a
  // message has to be made here too.
  for (const auto& [hint, text] : texts) EXPECT_EQ(CANBusHealth::message(hint), text) << caseName(hint);
}
