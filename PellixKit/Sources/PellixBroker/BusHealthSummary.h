#pragma once
// The one-line health finding of a bus, from what the broker has recorded of it.

#include <cstdint>
#include <optional>
#include <utility>

#include "CANCore/CANBusHealth.h"
#include "CANCore/CANChannelStats.h"
#include "CANCore/CANDevice.h"
#include "PellixBroker/SharedBus.h"
#include "PellixProtocol/Payloads.h"

namespace PellixBroker {

/// Everything the health finding of one bus depends on.
struct BusHealthInputs {
  BusKind kind = BusKind::physical;
  /// The bus's channel statistics now, when it reports them.
  std::optional<CANCore::CANChannelStats> stats;
  /// The bus load from those statistics, in percent.
  std::optional<double> loadPercent;
  std::optional<CANCore::CANBusHealth::Hint> latchedHint;
  std::uint64_t busOffsSeen = 0;
  std::optional<std::uint64_t> lastBusOffAt;
  std::uint64_t acknowledgementErrors = 0;
  std::optional<std::pair<CANCore::CANStatusEvent::ErrorKind, std::uint64_t>> lastNamedError;
  std::int64_t txErrorPeak = 0;
  /// The mode the bus is configured to open in.
  CANCore::CANMode configuredMode = CANCore::CANMode::normal;
  /// The broker clock's monotonic time now.
  std::uint64_t now = 0;
};

/// The most severe of the findings the inputs show; ok when there is none, and always for a
/// virtual or remote bus.
PellixProtocol::BusHealth busHealth(const BusHealthInputs& in);

}  // namespace PellixBroker
