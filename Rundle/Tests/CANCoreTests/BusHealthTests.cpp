#include <gtest/gtest.h>

#include "CANCore/CANBusHealth.h"
#include "CANCore/CANLocalization.h"
#include "CANCore/Strings.h"

using namespace CANCore;
using Hint = CANBusHealth::Hint;

namespace {

CANFrame received(std::optional<std::uint64_t> timestamp, std::uint8_t byte = 0xAA) {
  CANFrame frame(0x123, false, false, false, false, false, {byte, 0x01});
  frame.timestamp = timestamp;
  return frame;
}

CANStatusEvent status(std::optional<CANBusState> state, std::optional<std::int64_t> rx, std::optional<std::int64_t> tx) {
  return CANStatusEvent(CANStatusEvent::Kind::error, state, rx, tx);
}

// Feeds `count` identical frames `gap` µs apart; returns the hints with the index of the frame.
std::vector<std::pair<int, Hint>> run(CANBusHealth& health, int count, std::uint64_t gap, std::uint64_t start = 0) {
  std::vector<std::pair<int, Hint>> hints;
  for (int i = 0; i < count; ++i)
    if (auto hint = health.observe(received(start + static_cast<std::uint64_t>(i) * gap))) hints.emplace_back(i + 1, *hint);
  return hints;
}

}  // namespace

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
    if (c.lastState) health.observe(status(c.lastState, std::nullopt, std::nullopt));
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
    EXPECT_TRUE(run(health, 200, 2001).empty());
  }
  {
    CANBusHealth health;
    for (int i = 0; i < 200; ++i) EXPECT_EQ(health.observe(received(std::nullopt)), std::nullopt);
  }
  {
    // A different frame in the middle restarts the count.
    CANBusHealth health;
    EXPECT_TRUE(run(health, 99, 1000).empty());
    EXPECT_EQ(health.observe(received(99'000, 0xBB)), std::nullopt);
    EXPECT_EQ(run(health, 100, 1000, 100'000).size(), 1u);
  }
  {
    // A timestamp going back breaks the run.
    CANBusHealth health;
    EXPECT_TRUE(run(health, 99, 1000, 1'000'000).empty());
    EXPECT_EQ(health.observe(received(0)), std::nullopt);
  }
  {
    // Echoes of our own transmissions neither break nor extend a run, and are not valid frames.
    CANBusHealth health;
    EXPECT_TRUE(run(health, 99, 1000).empty());
    CANFrame echo = received(99'000, 0xCC);
    echo.isTransmit = true;
    EXPECT_EQ(health.observe(echo), std::nullopt);
    EXPECT_EQ(health.observe(received(99'500)), Hint::likelyRetransmissionStorm);

    CANBusHealth fresh;
    EXPECT_EQ(fresh.observe(echo), std::nullopt);
    EXPECT_EQ(fresh.observe(status(CANBusState::passive, 128, 0)), Hint::likelyBitrateMismatch);
  }
  {
    // The error state indicator is not compared; the bit-rate switch is.
    CANBusHealth health;
    for (int i = 0; i < 99; ++i) {
      CANFrame f = received(static_cast<std::uint64_t>(i) * 1000);
      f.isFD = true;
      f.errorStateIndicator = i % 2;
      EXPECT_EQ(health.observe(f), std::nullopt);
    }
    CANFrame last = received(99'000);
    last.isFD = true;
    EXPECT_EQ(health.observe(last), Hint::likelyRetransmissionStorm);
  }
}

TEST(CANBusHealth, BitrateMismatch) {
  struct Case {
    std::vector<CANEvent> before;
    CANStatusEvent event;
    std::optional<Hint> hint;
  };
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
    for (const CANEvent& e : c.before) EXPECT_EQ(health.observe(e), std::nullopt);
    EXPECT_EQ(health.observe(c.event), c.hint);
    EXPECT_EQ(health.observe(c.event), std::nullopt);  // once only
  }
}

TEST(CANBusHealth, NoAcknowledgement) {
  struct Case {
    std::vector<std::pair<std::int64_t, std::int64_t>> txRx;
    int firesAt;  // 1-based index, 0: never
  };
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
  health.observe(status(std::nullopt, std::nullopt, 30));
  health.observe(status(std::nullopt, 5, 16));
  EXPECT_EQ(health.observe(status(std::nullopt, 5, 32)), Hint::likelyNoAcknowledgement);
}

TEST(CANBusHealth, EachHintFiresOnceInOneLife) {
  CANBusHealth health(CANMode::normal);
  std::vector<Hint> fired;
  auto feed = [&](const CANEvent& e) {
    if (auto h = health.observe(e)) fired.push_back(*h);
  };
  feed(status(CANBusState::passive, 128, 0));
  for (int i = 0; i < 250; ++i) feed(received(static_cast<std::uint64_t>(i) * 1000));
  for (std::int64_t tx : {0, 16, 32, 48, 64}) feed(status(std::nullopt, 128, tx));
  feed(status(CANBusState::passive, 200, 0));
  EXPECT_EQ(fired, (std::vector<Hint>{Hint::likelyBitrateMismatch, Hint::likelyRetransmissionStorm,
                                      Hint::likelyNoAcknowledgement}));
}

TEST(CANBusHealth, Messages) {
  CANLocalization::bindDomain(Strings::domain, std::nullopt);
  EXPECT_EQ(CANBusHealth::message(Hint::likelyBitrateMismatch),
            "receive errors are climbing with tx=0 and no valid frames decoded — this adapter hears traffic it can’t "
            "read. Suspect a bitrate mismatch (try another rate), or swapped CAN-H/L / missing 120Ω termination.");
  EXPECT_TRUE(CANBusHealth::message(Hint::likelyRetransmissionStorm)
                  .starts_with("the same frame is repeating back-to-back at line rate (100+ identical frames with no "
                               "inter-frame gap) — the transmitter isn’t seeing acknowledgements and is "
                               "auto-retransmitting."));
  EXPECT_NE(CANBusHealth::message(Hint::listenOnlyPreventsAcknowledgement).find("(100+ identical"), std::string::npos);
  EXPECT_NE(CANBusHealth::message(Hint::busOffPreventsAcknowledgement).find("(100+ identical"), std::string::npos);
  EXPECT_NE(CANBusHealth::message(Hint::busOffPreventsAcknowledgement).find("~32 consecutive"), std::string::npos);
  EXPECT_TRUE(CANBusHealth::message(Hint::likelyNoAcknowledgement)
                  .starts_with("this channel’s transmit error counter is climbing (32+ with no successful "
                               "transmission)"));
  for (Hint h : {Hint::likelyBitrateMismatch, Hint::likelyRetransmissionStorm, Hint::listenOnlyPreventsAcknowledgement,
                 Hint::busOffPreventsAcknowledgement, Hint::likelyNoAcknowledgement})
    EXPECT_EQ(CANBusHealth::message(h).find('%'), std::string::npos) << caseName(h);
}
