// The snapshot of every bus, the health finding of one bus and the client list of a bus.

#include <algorithm>
#include <map>

#include "CANCore/CANChannel.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerInternal.h"
#include "PellixBroker/BusHealthSummary.h"
#include "PellixBroker/ModuleText.h"
#include "PellixBroker/RequestDispatcher.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixBroker {

using detail::onStrand;
using Severity = PellixProtocol::BusHealth::Severity;

// Collects on the broker's strand whichever thread asks; the captured shared pointer keeps the
// broker alive until the coroutine ends.
asio::awaitable<std::vector<Broker::BusInfo>> Broker::snapshot() {
  return onStrand<std::vector<BusInfo>>(strand_, [self = shared_from_this()]() -> asio::awaitable<std::vector<BusInfo>> {
    // Turns off asio's habit of throwing at the next co_await once cancellation is requested, so a
    // cancelled caller doesn't abort the collection that way.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await self->collectSnapshot();
  });
}

asio::awaitable<std::vector<PellixProtocol::BusHealthEntry>> Broker::busHealthList() {
  return onStrand<std::vector<PellixProtocol::BusHealthEntry>>(
      strand_, [self = shared_from_this()]() -> asio::awaitable<std::vector<PellixProtocol::BusHealthEntry>> {
        co_await asio::this_coro::throw_if_cancelled(false);
        std::vector<PellixProtocol::BusHealthEntry> entries;
        // The health list is cut from the same rows as the snapshot, so both give the same finding
        // for the same state of a bus.
        auto rows = co_await self->collectSnapshot();
        for (const auto& row : rows) entries.push_back(busHealthRow(row));
        co_return entries;
      });
}

// Asks one bus after another. A row is built only once its statistics have arrived, so it shows
// the bus as it is after that wait, and rows of different buses can describe slightly different
// moments.
asio::awaitable<std::vector<Broker::BusInfo>> Broker::collectSnapshot() {
  std::vector<BusInfo> rows;
  for (const auto& bus : orderedBuses()) {
    auto stats = co_await statisticsOf(bus);
    rows.push_back(busInfo(*bus, stats));
  }
  co_return rows;
}

// A virtual bus is measured by its own meter at its nominal rate and needs no channel. Other buses
// answer only while they are on the bus with a channel; otherwise the result is empty, which the
// row turns into 0 frames per second and no load.
asio::awaitable<std::optional<CANCore::CANChannelStats>> Broker::statisticsOf(SharedBusPtr bus) {
  if (bus->kind == BusKind::virtualBus) {
    const std::int64_t rate = bus->bitrate ? bus->bitrate->bitsPerSecond : PellixProtocol::PellixConstants::defaultBitsPerSecond;
    co_return bus->meter.snapshot(rate, clock_.monotonicNanoseconds());
  }
  // The lambda holds its own reference to the channel, so the channel outlives the offloaded call
  // even if the bus drops or replaces it meanwhile.
  auto channel = bus->channel;
  if (!bus->onBus || !channel) co_return std::nullopt;
  auto call = [channel] { return channel->statistics(); };
  co_return co_await Concurrency::offload(std::move(call));
}

namespace {

// Rescales a measured load to the rate the controller was really programmed with: 125000 bits per
// second on a bus programmed for 500000 gives 25. A virtual bus, a hardware measurement or an
// unknown timing keeps the reported fraction, times 100.
std::optional<double> loadPercent(const SharedBus& bus, const std::optional<CANCore::CANChannelStats>& stats) {
  if (!stats || !stats->busLoad) return std::nullopt;
  const auto& load = *stats->busLoad;
  if (bus.kind == BusKind::virtualBus) return load.fraction * 100;
  // A missing timing becomes 0 here, and the test below lets nothing under 1 reach the division.
  const std::int64_t programmed = bus.bitTiming ? detail::segmentsBitsPerSecond(bus.bitTiming->nominal) : 0;
  if (!bus.bitTiming || programmed < 1 || load.source == CANCore::CANBusLoadSource::hardware) return load.fraction * 100;
  return load.bitsPerSecond / static_cast<double>(programmed) * 100;
}

}  // namespace

Broker::BusInfo Broker::busInfo(const SharedBus& bus, const std::optional<CANCore::CANChannelStats>& stats) const {
  BusInfo row;
  row.handle = bus.info.handle;
  row.name = bus.info.name;
  row.model = bus.info.model;
  row.isVirtual = bus.kind == BusKind::virtualBus;
  row.isRemote = bus.kind == BusKind::remote;
  if (bus.remoteConnection) {
    row.peer = bus.remoteConnection->displayName();
    row.remote = RemoteBusConfig(bus.info.name, *bus.remoteConnection).summary();
  }
  row.subscriberCount = static_cast<std::int64_t>(bus.subscriptions.size());
  // A subscription that hasn't started counts in subscriberCount but not here; the passive flag
  // below depends on this difference.
  for (const auto& [id, subscription] : bus.subscriptions)
    if (subscription->started) ++row.startedCount;
  row.clients = clientList(bus);
  for (const auto& [id, subscription] : bus.subscriptions)
    if (subscription->endpoint->clientName().empty()) ++row.unnamedClientCount;
  if (row.isVirtual)
    row.bitsPerSecond = bus.bitrate ? bus.bitrate->bitsPerSecond : PellixProtocol::PellixConstants::defaultBitsPerSecond;
  else
    row.bitsPerSecond = configuredRate(bus.info.name);
  row.bitrateIsConfigurable = bus.info.capabilities.bitrateIsConfigurable;
  if (bus.bitTiming) row.programmedBitsPerSecond = detail::segmentsBitsPerSecond(bus.bitTiming->nominal);
  row.mode = row.isVirtual ? CANCore::CANMode::normal : configuredMode(bus.info.name);
  row.modeConfigurable = row.isVirtual ? false : bus.listenOnlySupported;
  row.unsupportedBitsPerSecond = bus.unsupportedRates;
  row.onBus = bus.onBus;
  if (!bus.onBus) row.unreachable = bus.lastError;
  // Passive means open with no started subscriber, so startedCount must be complete by this point.
  row.passive = bus.onBus && row.startedCount == 0;
  row.reachability = reachability_.effectiveReachability(bus);
  row.framesPerSecond = stats ? stats->rxFramesPerSecond + stats->txFramesPerSecond : 0;
  row.busLoadPercent = loadPercent(bus, stats);
  row.health = busHealth(bus, stats);
  row.lastLinkLoss = bus.linkLossRecord;
  return row;
}

// Merges subscriptions by client name: two subscriptions named "A", one of them started, give a
// single live entry. The map also sorts the result by name. Nameless endpoints are skipped here
// and counted by busInfo instead.
std::vector<Broker::ClientInfo> Broker::clientList(const SharedBus& bus) const {
  std::map<std::string, bool> live;
  for (const auto& [id, subscription] : bus.subscriptions) {
    const std::string name = subscription->endpoint->clientName();
    if (name.empty()) continue;
    live[name] = live[name] || subscription->started;
  }
  std::vector<ClientInfo> clients;
  for (const auto& [name, isLive] : live) clients.push_back({name, isLive});
  return clients;
}

PellixProtocol::BusHealth Broker::busHealth(const SharedBus& bus, const std::optional<CANCore::CANChannelStats>& stats) const {
  BusHealthInputs in;
  in.kind = bus.kind;
  in.stats = stats;
  in.loadPercent = loadPercent(bus, stats);
  in.latchedHint = bus.latchedHint;
  in.busOffsSeen = bus.busOffsSeen;
  in.lastBusOffAt = bus.lastBusOffAt;
  in.acknowledgementErrors = bus.acknowledgementErrors;
  in.lastNamedError = bus.lastNamedError;
  in.txErrorPeak = bus.txErrorPeak;
  in.configuredMode = configuredMode(bus.info.name);
  in.now = clock_.monotonicNanoseconds();
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function of the same name.
  return PellixBroker::busHealth(in);
}

}  // namespace PellixBroker
