#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "CANCore/CANFrame.h"
#include "CANCore/Uptime.h"

namespace CANCore {

/// How a normalizer treats device timestamps.
enum class CANTimestampMode { device, host, anchored };

/// "device", "host", "anchored".
std::string_view rawValue(CANTimestampMode mode) noexcept;
/// The mode of its raw value, or absent for any other text.
std::optional<CANTimestampMode> timestampModeFromRawValue(std::string_view text) noexcept;

struct CANTimestampDiagnostics {
  std::int64_t backwardSteps = 0;
  std::uint64_t largestBackwardStepMicros = 0;

  friend bool operator==(const CANTimestampDiagnostics&, const CANTimestampDiagnostics&) = default;
};

/// Maps each source's device timestamps onto one common time base in microseconds. Thread-safe.
/// Host times earlier than the origin count as the origin; sums saturate instead of wrapping.
class CANTimestampNormalizer {
 public:
  static constexpr double defaultResyncInterval = 10.0;

  /// `resyncInterval` in seconds; 0, negative, not a number, infinite or too large for 64-bit
  /// microseconds means never. `now` supplies the host time for the calls that take none.
  explicit CANTimestampNormalizer(CANTimestampMode mode, double resyncInterval = defaultResyncInterval,
                                  NanosSource now = uptimeNanos);
  CANTimestampNormalizer(const CANTimestampNormalizer&) = delete;
  CANTimestampNormalizer& operator=(const CANTimestampNormalizer&) = delete;

  CANTimestampMode mode() const noexcept { return mode_; }
  std::uint64_t resyncMicros() const noexcept { return resyncMicros_; }

  std::optional<std::uint64_t> normalize(std::optional<std::uint64_t> deviceTimestamp, std::string_view source,
                                         std::uint64_t hostNanos);
  std::optional<std::uint64_t> normalize(std::optional<std::uint64_t> deviceTimestamp, std::string_view source);

  /// The event with `sharedTimestamp` set from its own `timestamp` (unchanged in mode device).
  CANEvent stamped(CANEvent event, std::string_view source, std::uint64_t hostNanos);
  CANEvent stamped(CANEvent event, std::string_view source);

  /// The backward-step counters of a source, or absent for a source never seen.
  std::optional<CANTimestampDiagnostics> diagnostics(std::string_view source) const;

 private:
  struct Anchor {
    std::uint64_t host;
    std::uint64_t device;
    std::uint64_t lastOutput;
    std::int64_t backwardSteps;
    std::uint64_t largestBackwardStepMicros;
  };

  const CANTimestampMode mode_;
  const std::uint64_t resyncMicros_;
  const NanosSource now_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> originNanos_;
  std::map<std::string, Anchor, std::less<>> anchors_;
};

}  // namespace CANCore
