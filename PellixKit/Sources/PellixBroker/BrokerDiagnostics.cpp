// The diagnostic record of one bus, assembled from its record, its statistics and the broker's
// settings.

#include "CANCore/CANChannel.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerInternal.h"
#include "PellixBroker/BusDiagnostics.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixBroker {

using detail::onStrand;

// Collects on the strand, in place if the caller already runs there. The lambda owns the name and
// a shared pointer to the broker, so both last until the collection ends.
asio::awaitable<std::optional<BusDiagnostics>> Broker::diagnostics(std::string name) {
  return onStrand<std::optional<BusDiagnostics>>(
      strand_, [self = shared_from_this(), name = std::move(name)]() -> asio::awaitable<std::optional<BusDiagnostics>> {
        // With throwing off, a cancellation that reaches this coroutine does not make a later
        // co_await throw, so the caller still gets a record.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_return co_await self->collectDiagnostics(name);
      });
}

// An unknown name gives nullopt. The statistics are the only thing awaited; everything after them
// runs without suspending, so no other work on the strand can change the bus between two fields.
asio::awaitable<std::optional<BusDiagnostics>> Broker::collectDiagnostics(std::string name) {
  auto bus = table_.findNamed(name);
  if (!bus) co_return std::nullopt;
  // The record object stays valid while held here, even if the bus leaves the table meanwhile.
  const auto stats = co_await statisticsOf(bus);

  // One clock reading serves all the ages below, so they can be compared with each other.
  const std::uint64_t now = clock_.monotonicNanoseconds();
  auto secondsSince = [now](const std::optional<std::uint64_t>& at) -> std::optional<double> {
    if (!at) return std::nullopt;
    // The subtraction is unsigned, so a time not before now gives 0.0 instead of wrapping. A
    // difference of 2,500,000,000 ns gives 2.5.
    return now > *at ? static_cast<double>(now - *at) / 1e9 : 0.0;
  };
  const bool isVirtual = bus->kind == BusKind::virtualBus;

  BusDiagnostics d;
  d.name = bus->info.name;
  d.model = bus->info.model;
  d.kind = bus->kind == BusKind::physical ? BusDiagnostics::Kind::adapter
           : isVirtual                    ? BusDiagnostics::Kind::virtualBus
                                          : BusDiagnostics::Kind::remote;
  d.serialNumber = bus->info.serialNumber;
  d.handle = bus->info.handle;
  // A virtual bus reports its own rate or the default; other kinds report the stored setting,
  // which holds even while the bus is closed.
  if (isVirtual)
    d.bitsPerSecond = bus->bitrate ? bus->bitrate->bitsPerSecond : PellixProtocol::PellixConstants::defaultBitsPerSecond;
  else
    d.bitsPerSecond = configuredRate(bus->info.name);
  d.bitrateIsConfigurable = bus->info.capabilities.bitrateIsConfigurable;
  d.bitTiming = bus->bitTiming;
  d.mode = isVirtual ? CANCore::CANMode::normal : configuredMode(bus->info.name);
  // The mode the channel was opened in, empty while off the bus; it can differ from the configured
  // mode until a reconcile reopens the bus.
  d.activeMode = bus->mode;
  // Turns false once changeMode has seen the device refuse listen-only.
  d.modeIsConfigurable = isVirtual ? false : bus->listenOnlySupported;
  d.capabilities = bus->info.capabilities;
  if (bus->remoteConnection) d.peer = bus->remoteConnection->displayName();
  if (!bus->onBus) d.openFailure = bus->lastOpenFailure;
  d.onBus = bus->onBus;
  d.onBusSince = bus->onBusSince;
  const RemoteReachability reachability = reachability_.effectiveReachability(*bus);
  // A recorded error of the bus takes precedence over the reason derived from reachability.
  if (!bus->onBus) d.unreachable = bus->lastError ? bus->lastError : reachability.reason();
  d.reachability = reachability.wire();
  d.health = busHealth(*bus, stats);
  d.hint = bus->latchedHint;
  if (stats) {
    d.busState = stats->busState;
    d.rxErrors = stats->rxErrors;
    d.txErrors = stats->txErrors;
    d.inherited = stats->inherited;
    d.overruns = stats->overruns;
    d.rxFrames = stats->rxFrames;
    d.txFrames = stats->txFrames;
    d.rxFramesPerSecond = stats->rxFramesPerSecond;
    d.txFramesPerSecond = stats->txFramesPerSecond;
    if (stats->busLoad) {
      const auto& load = *stats->busLoad;
      // An estimated load is measured against the rate the timing segments really produce: 125,000
      // bit/s on a bus running at 500,000 gives 0.25, reported as 25 percent. Without a timing the
      // rate is 0, which rules out the division, and the fraction delivered with the load is used.
      const std::int64_t running = bus->bitTiming ? BusDiagnostics::actualRate(bus->bitTiming->nominal) : 0;
      const double fraction = load.source == CANCore::CANBusLoadSource::estimated && running > 0
                                  ? load.bitsPerSecond / static_cast<double>(running)
                                  : load.fraction;
      d.busLoadPercent = 100 * fraction;
    }
    // Needs both the current count and the inherited one; if either is missing the field stays
    // unset.
    if (stats->rxErrors && stats->inherited && stats->inherited->rxErrors)
      d.receiveErrorsSinceStart = stats->rxErrorsSinceStart();
    d.errorTotals = BusDiagnostics::ErrorTotals{stats->busErrors, stats->arbitrationLosses, stats->errorWarnings,
                                                stats->errorPassives, stats->busOffs};
  }
  d.idsSeen = static_cast<std::int64_t>(bus->idsSeen.size());
  d.idsSeenSaturated = bus->idsSeenSaturated;
  d.secondsSinceLastFrame = secondsSince(bus->lastFrameAt);
  d.txErrorPeak = bus->txErrorPeak;
  d.transmitEchoes = bus->transmitEchoes;
  if (bus->lastNamedError) {
    d.lastErrorKind = bus->lastNamedError->first;
    d.secondsSinceLastErrorKind = secondsSince(bus->lastNamedError->second);
  }
  d.acknowledgementErrors = bus->acknowledgementErrors;
  d.busOffsSeen = bus->busOffsSeen;
  d.secondsSinceBusOff = secondsSince(bus->lastBusOffAt);
  d.acknowledgementErrorsSeen = bus->acknowledgementErrorsSeen;
  d.secondsSinceAcknowledgementError = secondsSince(bus->lastAcknowledgementErrorAt);
  d.secondsSinceBusError = secondsSince(bus->lastBusErrorAt);
  if (bus->kind == BusKind::physical) d.firstSeen = bus->firstSeen;
  d.clients = clientList(*bus);
  co_return d;
}

}  // namespace PellixBroker
