/*
 * Keeps running totals, the latest controller health and a time-ordered queue of recent frames,
 * and combines them into a snapshot. Recording a frame adds its bits to the window sums and drops
 * entries that have aged out; status events update the counters, the health and the hardware load.
 * One mutex guards all of this, and the overloads without a time read the clock before taking it.
 * Marking a start sets the baseline that decides whether the first health report came before any
 * traffic.
 */
#include "CANCore/CANChannelStats.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "CANCore/Saturating.h"

namespace CANCore {

namespace {

// Signed on purpose: a counter that went from 96 to 10 gives -86, not a wrapped value.
std::optional<std::int64_t> difference(const std::optional<std::int64_t>& now,
                                       const std::optional<std::int64_t>& before) {
  if (!now || !before) return std::nullopt;
  std::int64_t result = 0;
  if (__builtin_sub_overflow(*now, *before, &result)) return 0;
  return result;
}

std::uint64_t windowToNanos(double window) {
  // NaN and infinity are outside the contract; treat them as the longest window rather than UB.
  if (std::isnan(window)) window = 0.001;
  const double nanos = std::max(window, 0.001) * 1e9;
  // The literal is 2^64. Converting a double that large to a 64-bit integer is undefined, so the
  // test has to come before the cast; 0.5 s passes it and becomes 500000000.
  if (!(nanos < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(nanos);
}

}  // namespace

std::string_view caseName(CANBusLoadSource source) noexcept {
  return source == CANBusLoadSource::estimated ? "estimated" : "hardware";
}

std::optional<std::int64_t> CANChannelStats::rxErrorsSinceStart() const noexcept {
  if (!inherited) return std::nullopt;
  return difference(rxErrors, inherited->rxErrors);
}

std::optional<std::int64_t> CANChannelStats::txErrorsSinceStart() const noexcept {
  if (!inherited) return std::nullopt;
  return difference(txErrors, inherited->txErrors);
}

// Needs a non-zero counter from before the traffic and no known change since. Inherited 96 with 96
// now is true, with 97 now false; a counter absent on either side does not count as a change.
bool CANChannelStats::errorCountersAreInherited() const noexcept {
  if (!inherited || !inherited->precededAllTraffic) return false;
  const bool rxNonZero = inherited->rxErrors && *inherited->rxErrors != 0;
  const bool txNonZero = inherited->txErrors && *inherited->txErrors != 0;
  if (!rxNonZero && !txNonZero) return false;
  if (rxErrors && inherited->rxErrors && *rxErrors != *inherited->rxErrors) return false;
  if (txErrors && inherited->txErrors && *txErrors != *inherited->txErrors) return false;
  return true;
}

// An empty time source is replaced by uptimeNanos, so the overloads that take no time have a clock
// to call.
CANStatsMeter::CANStatsMeter(double window, CANFrame::StuffingModel stuffing, NanosSource now)
    : windowNanos_(windowToNanos(window)), stuffing_(stuffing), now_(now ? std::move(now) : NanosSource(uptimeNanos)) {}

void CANStatsMeter::markStart() {
  std::lock_guard lock(mutex_);
  inherited_.reset();
  // The totals keep counting across starts; only these marks move, and traffic since the start
  // shows as a total that differs from its mark.
  rxAtMark_ = totalRx_;
  txAtMark_ = totalTx_;
}

void CANStatsMeter::trim(std::uint64_t now) {
  // Without the test the unsigned subtraction would wrap while the clock is still below the window
  // length, and every entry would look too old. At 5 s with a 1 s window the cut-off is 4 s, and
  // an entry at exactly 4 s stays.
  const std::uint64_t cutoff = now > windowNanos_ ? now - windowNanos_ : 0;
  // Entries are kept in time order, so every entry older than the cut-off is at the front.
  while (!entries_.empty() && entries_.front().nanos < cutoff) {
    const Entry& e = entries_.front();
    // The window sums must mirror the queue: whatever record added for an entry is taken off here
    // before the entry goes. The caller holds the mutex.
    windowBits_ -= e.bits;
    if (e.isTx)
      --windowTx_;
    else
      --windowRx_;
    entries_.pop_front();
  }
}

void CANStatsMeter::record(const CANFrame& frame, bool isTx, std::uint64_t now) {
  // Counted before the lock, so that other threads do not wait for it.
  const auto bits = static_cast<std::int32_t>(frame.busBitCount(stuffing_));
  std::lock_guard lock(mutex_);
  if (isTx) {
    ++totalTx_;
    ++windowTx_;
  } else {
    ++totalRx_;
    ++windowRx_;
  }
  // Callers on several threads take their times before the lock, so a time may be slightly
  // older than the newest entry: insert it in order (it belongs near the end).
  if (entries_.empty() || entries_.back().nanos <= now) {
    entries_.push_back(Entry{now, bits, isTx});
  } else {
    // Walks back from the newest entry: with 10, 20 and 30 queued, 25 lands between 20 and 30.
    // Trimming relies on this order, since it stops at the first entry that is recent enough.
    auto position = entries_.end();
    while (position != entries_.begin() && std::prev(position)->nanos > now) --position;
    entries_.insert(position, Entry{now, bits, isTx});
  }
  windowBits_ += bits;
  trim(now);
}

void CANStatsMeter::recordRx(const CANFrame& frame, std::uint64_t asOfNanos) { record(frame, false, asOfNanos); }
void CANStatsMeter::recordRx(const CANFrame& frame) { record(frame, false, now_()); }
void CANStatsMeter::recordTx(const CANFrame& frame, std::uint64_t asOfNanos) { record(frame, true, asOfNanos); }
void CANStatsMeter::recordTx(const CANFrame& frame) { record(frame, true, now_()); }
void CANStatsMeter::recordStatus(const CANStatusEvent& event) { recordStatus(event, now_()); }
CANChannelStats CANStatsMeter::snapshot(std::int64_t bitsPerSecond) { return snapshot(bitsPerSecond, now_()); }

void CANStatsMeter::recordStatus(const CANStatusEvent& event, std::uint64_t asOfNanos) {
  std::lock_guard lock(mutex_);

  const bool carriesHealth = event.busState || event.rxErrors || event.txErrors;
  // Compared for inequality with the marks, so one frame in either direction since the last start
  // is enough.
  const bool trafficSinceMark = totalRx_ != rxAtMark_ || totalTx_ != txAtMark_;
  // The first report with any health becomes the baseline. Until traffic begins, later reports
  // only fill its gaps: a bus state first and an rxErrors of 96 next are kept together. After the
  // first frame it stays as it is until the next markStart.
  if (carriesHealth && !inherited_) {
    inherited_ = CANInheritedHealth{event.rxErrors, event.txErrors, event.busState, !trafficSinceMark};
  } else if (carriesHealth && !trafficSinceMark && inherited_->precededAllTraffic) {
    if (!inherited_->rxErrors) inherited_->rxErrors = event.rxErrors;
    if (!inherited_->txErrors) inherited_->txErrors = event.txErrors;
    if (!inherited_->busState) inherited_->busState = event.busState;
  }

  // Only a change of state counts, so a controller that repeats "warning" raises the counter once.
  // A return to active is stored without a count, which lets the next warning count again.
  if (event.busState && event.busState != busState_) {
    switch (*event.busState) {
      case CANBusState::warning: ++errorWarnings_; break;
      case CANBusState::passive: ++errorPassives_; break;
      case CANBusState::busOff: ++busOffs_; break;
      case CANBusState::active: break;
    }
    busState_ = event.busState;
  }

  if (event.errorKind) {
    if (*event.errorKind == CANStatusEvent::ErrorKind::arbitrationLost)
      ++arbitrationLosses_;
    else
      ++busErrors_;
  }

  // A field the event lacks leaves the last known value in place.
  if (event.rxErrors) rxErrors_ = event.rxErrors;
  if (event.txErrors) txErrors_ = event.txErrors;
  if (event.receiveOverrun) ++overruns_;

  if (event.busLoad) {
    const double fraction = *event.busLoad;
    hwLoad_ = HardwareLoad{(std::isnan(fraction) || fraction < 0) ? 0.0 : fraction, asOfNanos};
  }
}

CANChannelStats CANStatsMeter::snapshot(std::int64_t bitsPerSecond, std::uint64_t asOfNanos) {
  std::lock_guard lock(mutex_);
  // Removes entries for good, so a snapshot taken for a later time also shortens what the
  // following ones can see.
  trim(asOfNanos);

  // Divides by the full window even when less has been observed: 100 frames in the first 0.2 s of
  // a 1 s window read as 100 per second.
  const double windowSeconds = static_cast<double>(windowNanos_) / 1e9;
  const double measured = static_cast<double>(windowBits_) / windowSeconds;

  CANChannelStats stats;
  stats.rxFrames = totalRx_;
  stats.txFrames = totalTx_;
  stats.rxFramesPerSecond = static_cast<double>(windowRx_) / windowSeconds;
  stats.txFramesPerSecond = static_cast<double>(windowTx_) / windowSeconds;
  // A hardware reading wins while it is at most one window old. Plain addition could wrap here, as
  // the window may be the 64-bit maximum.
  if (hwLoad_ && saturatingAdd(hwLoad_->nanos, windowNanos_) >= asOfNanos) {
    stats.busLoad = CANBusLoad{hwLoad_->fraction, measured, CANBusLoadSource::hardware};
  } else if (bitsPerSecond > 0) {
    // 250000 bits in a 1 s window at 500000 bit/s give a fraction of 0.5. With no recent reading
    // and no known rate the load stays absent.
    stats.busLoad = CANBusLoad{measured / static_cast<double>(bitsPerSecond), measured, CANBusLoadSource::estimated};
  }
  stats.busState = busState_;
  stats.rxErrors = rxErrors_;
  stats.txErrors = txErrors_;
  stats.overruns = overruns_;
  stats.busErrors = busErrors_;
  stats.arbitrationLosses = arbitrationLosses_;
  stats.errorWarnings = errorWarnings_;
  stats.errorPassives = errorPassives_;
  stats.busOffs = busOffs_;
  stats.inherited = inherited_;
  return stats;
}

}  // namespace CANCore
