#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "CANCore/CANFrame.h"
#include "CANCore/Uptime.h"

namespace CANCore {

enum class CANBusLoadSource { estimated, hardware };

std::string_view caseName(CANBusLoadSource source) noexcept;

/// How busy a bus is.
struct CANBusLoad {
  double fraction = 0;       ///< 1 = full; not limited to 1
  double bitsPerSecond = 0;  ///< bits per second on the wire over the window
  CANBusLoadSource source = CANBusLoadSource::estimated;

  double percent() const noexcept { return fraction * 100; }

  friend bool operator==(const CANBusLoad&, const CANBusLoad&) = default;
};

/// The error counters and bus state a controller reported before the channel's traffic began.
struct CANInheritedHealth {
  std::optional<std::int64_t> rxErrors;
  std::optional<std::int64_t> txErrors;
  std::optional<CANBusState> busState;
  bool precededAllTraffic = false;

  friend bool operator==(const CANInheritedHealth&, const CANInheritedHealth&) = default;
};

/// A statistics snapshot of a channel.
struct CANChannelStats {
  std::uint64_t rxFrames = 0;
  std::uint64_t txFrames = 0;
  double rxFramesPerSecond = 0;
  double txFramesPerSecond = 0;
  std::optional<CANBusLoad> busLoad;
  std::optional<CANBusState> busState;
  std::optional<std::int64_t> rxErrors;
  std::optional<std::int64_t> txErrors;
  std::uint64_t overruns = 0;
  std::uint64_t busErrors = 0;
  std::uint64_t arbitrationLosses = 0;
  std::uint64_t errorWarnings = 0;
  std::uint64_t errorPassives = 0;
  std::uint64_t busOffs = 0;
  std::optional<CANInheritedHealth> inherited;

  /// rxErrors − inherited.rxErrors, absent when either is absent (0 when the difference overflows).
  std::optional<std::int64_t> rxErrorsSinceStart() const noexcept;
  std::optional<std::int64_t> txErrorsSinceStart() const noexcept;
  /// The counters shown are still exactly the ones the controller had before traffic began.
  bool errorCountersAreInherited() const noexcept;

  friend bool operator==(const CANChannelStats&, const CANChannelStats&) = default;
};

/// Turns the frames and status events a channel sees into statistics over a sliding window.
/// Thread-safe; recording is amortised O(1) per frame.
class CANStatsMeter {
 public:
  /// `window` in seconds, at least 0.001; a window too long for 64-bit nanoseconds is clamped.
  /// `now` supplies the host time for the operations that take none.
  explicit CANStatsMeter(double window = 1.0,
                         CANFrame::StuffingModel stuffing = CANFrame::StuffingModel::worstCase,
                         NanosSource now = uptimeNanos);
  CANStatsMeter(const CANStatsMeter&) = delete;
  CANStatsMeter& operator=(const CANStatsMeter&) = delete;

  std::uint64_t windowNanos() const noexcept { return windowNanos_; }
  CANFrame::StuffingModel stuffing() const noexcept { return stuffing_; }

  /// The channel has just started: forget the inherited health, mark the totals.
  void markStart();
  void recordRx(const CANFrame& frame, std::uint64_t asOfNanos);
  void recordRx(const CANFrame& frame);
  void recordTx(const CANFrame& frame, std::uint64_t asOfNanos);
  void recordTx(const CANFrame& frame);
  void recordStatus(const CANStatusEvent& event, std::uint64_t asOfNanos);
  void recordStatus(const CANStatusEvent& event);
  /// Statistics as of the time; the load is estimated against `bitsPerSecond` (<= 0: unknown).
  CANChannelStats snapshot(std::int64_t bitsPerSecond, std::uint64_t asOfNanos);
  CANChannelStats snapshot(std::int64_t bitsPerSecond);

 private:
  struct Entry {
    std::uint64_t nanos;
    std::int32_t bits;
    bool isTx;
  };
  struct HardwareLoad {
    double fraction;
    std::uint64_t nanos;
  };

  void record(const CANFrame& frame, bool isTx, std::uint64_t now);
  void trim(std::uint64_t now);

  const std::uint64_t windowNanos_;
  const CANFrame::StuffingModel stuffing_;
  const NanosSource now_;

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::int64_t windowBits_ = 0;
  std::uint64_t windowRx_ = 0;
  std::uint64_t windowTx_ = 0;
  std::uint64_t totalRx_ = 0;
  std::uint64_t totalTx_ = 0;
  std::optional<CANBusState> busState_;
  std::optional<std::int64_t> rxErrors_;
  std::optional<std::int64_t> txErrors_;
  std::uint64_t overruns_ = 0;
  std::uint64_t busErrors_ = 0;
  std::uint64_t arbitrationLosses_ = 0;
  std::uint64_t errorWarnings_ = 0;
  std::uint64_t errorPassives_ = 0;
  std::uint64_t busOffs_ = 0;
  std::optional<HardwareLoad> hwLoad_;
  std::optional<CANInheritedHealth> inherited_;
  std::uint64_t rxAtMark_ = 0;
  std::uint64_t txAtMark_ = 0;
};

}  // namespace CANCore
