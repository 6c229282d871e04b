#include "CANCore/CANEventLossReporter.h"

#include <algorithm>
#include <utility>

namespace CANCore {

CANStatusEvent CANEventLossReporter::overrunReport() {
  CANStatusEvent report;
  report.kind = CANStatusEvent::Kind::error;
  report.receiveOverrun = true;
  return report;
}

void CANEventLossReporter::count(std::size_t dropped, CANStatsMeter* meter, std::uint64_t asOfNanos) {
  if (dropped == 0) return;
  dropped_ += dropped;
  if (meter == nullptr) return;
  CANStatusEvent overrun;
  overrun.receiveOverrun = true;
  for (std::size_t i = 0; i < dropped; ++i) meter->recordStatus(overrun, asOfNanos);
}

bool CANEventLossReporter::yield(Stream& stream, CANEvent event, CANStatsMeter& meter, std::uint64_t asOfNanos) {
  return yield(stream, std::move(event), &meter, asOfNanos);
}

bool CANEventLossReporter::yield(Stream& stream, CANEvent event) { return yield(stream, std::move(event), nullptr, 0); }

bool CANEventLossReporter::yield(Stream& stream, CANEvent event, CANStatsMeter* meter, std::uint64_t asOfNanos) {
  std::size_t dropped = 0;
  if (!stream.yield(std::move(event), dropped)) return false;
  if (sinceReport_ != std::numeric_limits<std::size_t>::max()) ++sinceReport_;
  count(dropped, meter, asOfNanos);
  if (dropped == 0) return true;
  // A report is due when none was made yet, or when the last one may have been pushed out of
  // the buffer since (a full buffer holds `limit` events).
  if (sinceReport_ < std::max<std::size_t>(stream.limit(), 1)) return true;
  std::size_t reportDropped = 0;
  if (!stream.yield(CANEvent{overrunReport()}, reportDropped)) return false;
  sinceReport_ = 0;
  count(reportDropped, meter, asOfNanos);
  return true;
}

}  // namespace CANCore
