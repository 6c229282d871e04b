// The snapshot of every bus, the health finding of one bus and the client list of a bus.

#include <algorithm>
#include <map>

#include "CANCore/CANChannel.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerInternal.h"
#include "PellixBroker/ModuleStrings.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixBroker {

using detail::onStrand;
using Severity = PellixProtocol::BusHealth::Severity;

asio::awaitable<std::vector<Broker::BusInfo>> Broker::snapshot() {
  return onStrand<std::vector<BusInfo>>(strand_, [self = shared_from_this()]() -> asio::awaitable<std::vector<BusInfo>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await self->snapshotImpl();
  });
}

asio::awaitable<std::vector<PellixProtocol::BusHealthEntry>> Broker::busHealthList() {
  return onStrand<std::vector<PellixProtocol::BusHealthEntry>>(
      strand_, [self = shared_from_this()]() -> asio::awaitable<std::vector<PellixProtocol::BusHealthEntry>> {
        co_await asio::this_coro::throw_if_cancelled(false);
        std::vector<PellixProtocol::BusHealthEntry> entries;
        auto rows = co_await self->snapshotImpl();
        for (const auto& row : rows) entries.push_back({row.handle, row.name, row.health});
        co_return entries;
      });
}

asio::awaitable<std::vector<Broker::BusInfo>> Broker::snapshotImpl() {
  std::vector<BusInfo> rows;
  for (const auto& bus : orderedBuses()) {
    auto stats = co_await statisticsOf(bus);
    rows.push_back(busInfo(*bus, stats));
  }
  co_return rows;
}

asio::awaitable<std::optional<CANCore::CANChannelStats>> Broker::statisticsOf(SharedBusPtr bus) {
  if (bus->kind == BusKind::virtualBus) {
    const std::int64_t rate = bus->bitrate ? bus->bitrate->bitsPerSecond : PellixProtocol::PellixConstants::defaultBitsPerSecond;
    co_return bus->meter.snapshot(rate, clock_.monotonicNanoseconds());
  }
  auto channel = bus->channel;
  if (!bus->onBus || !channel) co_return std::nullopt;
  auto call = [channel] { return channel->statistics(); };
  co_return co_await Concurrency::offload(std::move(call));
}

namespace {

std::optional<double> loadPercent(const SharedBus& bus, const std::optional<CANCore::CANChannelStats>& stats) {
  if (!stats || !stats->busLoad) return std::nullopt;
  const auto& load = *stats->busLoad;
  if (bus.kind == BusKind::virtualBus) return load.fraction * 100;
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
  row.passive = bus.onBus && row.startedCount == 0;
  row.reachability = effectiveReachability(bus);
  row.framesPerSecond = stats ? stats->rxFramesPerSecond + stats->txFramesPerSecond : 0;
  row.busLoadPercent = loadPercent(bus, stats);
  row.health = busHealth(bus, stats);
  row.lastLinkLoss = bus.linkLossRecord;
  return row;
}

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
  if (bus.kind != BusKind::physical) return PellixProtocol::BusHealth::ok();
  const std::uint64_t now = clock_.monotonicNanoseconds();
  constexpr std::uint64_t recentWindow = 5'000'000'000ULL;
  auto recent = [now](std::optional<std::uint64_t> at) { return at && (now < *at || now - *at <= recentWindow); };
  std::vector<PellixProtocol::BusHealth> findings;
  auto add = [&findings](Severity severity, std::string_view text) {
    findings.push_back(PellixProtocol::BusHealth{severity, moduleString(text)});
  };
  using Hint = CANCore::CANBusHealth::Hint;

  if (bus.latchedHint != Hint::busOffPreventsAcknowledgement) {
    if (stats && stats->busState == CANCore::CANBusState::busOff)
      add(Severity::error, "Bus-off — the controller left the bus");
    else if (recent(bus.lastBusOffAt) && bus.busOffsSeen >= 2)
      add(Severity::error, "Going bus-off over and over — the controller can’t stay on the bus");
  }
  if (bus.acknowledgementErrors > 0 && bus.lastNamedError &&
      bus.lastNamedError->first == CANCore::CANStatusEvent::ErrorKind::acknowledgement && recent(bus.lastNamedError->second))
    add(Severity::error, "Nothing is acknowledging what Pellix sends");
  if (bus.latchedHint) {
    switch (*bus.latchedHint) {
      case Hint::likelyBitrateMismatch:
        add(Severity::error, "Nothing decodes — suspect the wrong bit rate");
        break;
      case Hint::likelyRetransmissionStorm:
        add(Severity::warning, "One frame repeating — suspect 120Ω termination");
        break;
      case Hint::listenOnlyPreventsAcknowledgement:
        if (configuredMode(bus.info.name) == CANCore::CANMode::listenOnly)
          add(Severity::warning, "One frame repeating — locked read-only, so Pellix can’t ACK it");
        else
          add(Severity::info, "One frame repeating — nothing has this bus open yet");
        break;
      case Hint::busOffPreventsAcknowledgement:
        add(Severity::error, "One frame repeating — bus-off, so Pellix can’t ACK it");
        break;
      case Hint::likelyNoAcknowledgement: {
        const std::optional<std::int64_t> txErrors = stats ? stats->txErrors : std::nullopt;
        const bool recovering = txErrors ? *txErrors < bus.txErrorPeak : bus.txErrorPeak > 0;
        if (!recovering) add(Severity::error, "Nothing is acknowledging what Pellix sends");
        break;
      }
    }
  }
  if (stats) {
    if (stats->busState == CANCore::CANBusState::warning)
      add(Severity::warning, "Controller is seeing errors");
    else if (stats->busState == CANCore::CANBusState::passive)
      add(Severity::error, "Error-passive — the controller has backed off");
    if (stats->overruns > 0) add(Severity::warning, "Frames dropped — the host couldn’t keep up");
    if (auto percent = loadPercent(bus, stats); percent && *percent > 80)
      findings.push_back(PellixProtocol::BusHealth{Severity::warning, moduleFormat("Bus load high (%.0f%%)", *percent)});
  }
  if (findings.empty()) return PellixProtocol::BusHealth::ok();
  const PellixProtocol::BusHealth* worst = &findings.front();
  for (const auto& finding : findings)
    if (finding.severity > worst->severity) worst = &finding;
  return *worst;
}

}  // namespace PellixBroker
