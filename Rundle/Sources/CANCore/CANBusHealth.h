#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CANCore/CANFrame.h"

namespace CANCore {

/// Watches one channel's events and names a typical wiring, bit-rate or acknowledgement fault the
/// first time it is recognised; each hint at most once in the life of the value.
class CANBusHealth {
 public:
  enum class Hint {
    likelyBitrateMismatch,
    likelyRetransmissionStorm,
    listenOnlyPreventsAcknowledgement,
    busOffPreventsAcknowledgement,
    likelyNoAcknowledgement,
  };

  static constexpr int identicalRunThreshold = 100;
  static constexpr std::uint64_t maxGapMicros = 2000;
  static constexpr std::int64_t transmitClimbThreshold = 32;

  explicit CANBusHealth(CANMode mode = CANMode::normal) : mode_(mode) {}

  /// Feeds one event; a hint the first time its pattern is seen.
  std::optional<Hint> observe(const CANEvent& event);

  /// The localised explanation of a hint.
  static std::string message(Hint hint);
  /// The English text (the look-up key) of a hint, before the count is filled in.
  static std::string_view englishKey(Hint hint) noexcept;

  CANMode mode() const noexcept { return mode_; }

  friend bool operator==(const CANBusHealth&, const CANBusHealth&) = default;

 private:
  std::optional<Hint> observeFrame(const CANFrame& frame);
  std::optional<Hint> observeStatus(const CANStatusEvent& status);

  bool sawValidFrame_ = false;
  bool sawTransmit_ = false;
  bool firedBitrateMismatch_ = false;
  std::optional<std::int64_t> lastTxErrors_;
  std::optional<std::int64_t> lastRxErrors_;
  std::int64_t transmitErrorClimb_ = 0;
  bool firedNoAcknowledgement_ = false;
  std::optional<CANFrame> previousFrame_;
  std::int64_t identicalRun_ = 1;
  bool firedRetransmissionStorm_ = false;
  std::optional<CANBusState> busState_;
  CANMode mode_;
};

std::string_view caseName(CANBusHealth::Hint hint) noexcept;

}  // namespace CANCore
