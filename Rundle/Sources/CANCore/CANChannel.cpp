/*
 * Defaults for a channel that overrides nothing optional: filters are refused, timing and
 * statistics are absent, and candidate rates come back unchecked. The load is read through the
 * virtual statistics call, so a channel that overrides only that gets a load as well.
 */
#include "CANCore/CANChannel.h"

namespace CANCore {

CANChannel::~CANChannel() = default;

CANChannelCapabilities CANChannel::capabilities() const { return CANChannelCapabilities{}; }

void CANChannel::setFilters(std::vector<CANFilter>) { throw CANException(CANError::notSupported("acceptance filtering")); }

std::optional<CANBitTiming> CANChannel::bitTiming() { return std::nullopt; }

std::vector<CANBitrate> CANChannel::supportedRates(const std::vector<CANBitrate>& candidates) { return candidates; }

std::optional<CANChannelStats> CANChannel::statistics() { return std::nullopt; }

std::optional<CANBusLoad> CANChannel::busLoad() {
  std::optional<CANChannelStats> stats = statistics();
  if (!stats) return std::nullopt;
  return stats->busLoad;
}

CANMonitor::~CANMonitor() = default;

}  // namespace CANCore
