/*
 * Puts the device timestamps of many sources on one time base, in microseconds since an origin
 * that the first host or anchored call sets. Device mode hands timestamps back untouched, without
 * reading the clock or taking the lock. Host mode gives the time since the origin, and anchored
 * mode adds a source's device progress to a host anchor that is renewed at intervals. Stamping an
 * event runs its own timestamp through the same path, and one mutex guards the origin and the
 * anchors.
 */
#include "CANCore/CANTimestampNormalizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CANCore/Saturating.h"

namespace CANCore {

namespace {

// Host times are divided by 1000 before use, so no elapsed time can reach this value and normalize
// needs no special case for it.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

std::uint64_t resyncToMicros(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return kNever;
  const double micros = seconds * 1e6;
  // The literal is 2^64: casting a double that large to 64 bits is undefined, and an overflow to
  // infinity stops here too. 10 seconds gives 10000000; a positive interval below one microsecond
  // truncates to 0, which re-anchors on every call.
  if (!(micros < 18446744073709551616.0)) return kNever;
  return static_cast<std::uint64_t>(micros);
}

}  // namespace

std::string_view rawValue(CANTimestampMode mode) noexcept {
  switch (mode) {
    case CANTimestampMode::device: return "device";
    case CANTimestampMode::host: return "host";
    case CANTimestampMode::anchored: return "anchored";
  }
  return "device";
}

std::optional<CANTimestampMode> timestampModeFromRawValue(std::string_view text) noexcept {
  if (text == "device") return CANTimestampMode::device;
  if (text == "host") return CANTimestampMode::host;
  if (text == "anchored") return CANTimestampMode::anchored;
  return std::nullopt;
}

CANTimestampNormalizer::CANTimestampNormalizer(CANTimestampMode mode, double resyncInterval, NanosSource now)
    : mode_(mode), resyncMicros_(resyncToMicros(resyncInterval)), now_(now ? std::move(now) : NanosSource(uptimeNanos)) {}

std::optional<std::uint64_t> CANTimestampNormalizer::normalize(std::optional<std::uint64_t> deviceTimestamp,
                                                               std::string_view source) {
  if (mode_ == CANTimestampMode::device) return deviceTimestamp;
  return normalize(deviceTimestamp, source, now_());
}

std::optional<std::uint64_t> CANTimestampNormalizer::normalize(std::optional<std::uint64_t> deviceTimestamp,
                                                               std::string_view source, std::uint64_t hostNanos) {
  if (mode_ == CANTimestampMode::device) return deviceTimestamp;

  std::lock_guard lock(mutex_);
  if (!originNanos_) originNanos_ = hostNanos;
  // A host time from before the origin (a caller that read its clock before another thread made
  // the origin) counts as the origin itself, never as a wrapped-around huge value.
  const std::uint64_t now = (hostNanos >= *originNanos_ ? hostNanos - *originNanos_ : 0) / 1000;

  if (mode_ == CANTimestampMode::host || !deviceTimestamp) return now;
  const std::uint64_t device = *deviceTimestamp;

  auto it = anchors_.find(source);
  if (it == anchors_.end()) {
    // The first reading defines the pairing of the two clocks, so its result is simply the host
    // time.
    anchors_.emplace(std::string(source), Anchor{now, device, now, 0, 0});
    return now;
  }

  Anchor& anchor = it->second;
  const std::uint64_t elapsed = now >= anchor.host ? now - anchor.host : 0;
  // Renewing the anchor drops the drift between the clocks. It happens before the backward check,
  // so a device clock found lower at this moment is not counted as a backward step.
  if (elapsed >= resyncMicros_) {
    anchor.host = now;
    anchor.device = device;
  }
  std::uint64_t candidate;
  // Measured against the anchor, not the previous reading: a drop that stays above the anchor is
  // not counted.
  if (device < anchor.device) {
    ++anchor.backwardSteps;
    anchor.largestBackwardStepMicros = std::max(anchor.largestBackwardStepMicros, anchor.device - device);
    candidate = anchor.host;
  } else {
    // With an anchor of host 1000 and device 500, a device time of 800 gives 1300.
    candidate = saturatingAdd(anchor.host, device - anchor.device);
  }
  // Keeps each source's output from falling, for example when a new anchor lands behind a device
  // clock that ran fast.
  const std::uint64_t result = std::max(candidate, anchor.lastOutput);
  anchor.lastOutput = result;
  return result;
}

CANEvent CANTimestampNormalizer::stamped(CANEvent event, std::string_view source) {
  if (mode_ == CANTimestampMode::device) return event;
  return stamped(std::move(event), source, now_());
}

CANEvent CANTimestampNormalizer::stamped(CANEvent event, std::string_view source, std::uint64_t hostNanos) {
  if (mode_ == CANTimestampMode::device) return event;
  if (auto* frame = std::get_if<CANFrame>(&event)) {
    frame->sharedTimestamp = normalize(frame->timestamp, source, hostNanos);
  } else if (auto* status = std::get_if<CANStatusEvent>(&event)) {
    status->sharedTimestamp = normalize(status->timestamp, source, hostNanos);
  }
  return event;
}

std::optional<CANTimestampDiagnostics> CANTimestampNormalizer::diagnostics(std::string_view source) const {
  std::lock_guard lock(mutex_);
  auto it = anchors_.find(source);
  if (it == anchors_.end()) return std::nullopt;
  return CANTimestampDiagnostics{it->second.backwardSteps, it->second.largestBackwardStepMicros};
}

}  // namespace CANCore
