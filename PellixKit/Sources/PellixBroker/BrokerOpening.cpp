// Opening and closing buses: reconcile, the receive task, learnt abilities, the two settings
// operations and the busMode advertisement.

#include <algorithm>

#include "CANCore/CANChannel.h"
#include "Concurrency/AsyncStream.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerInternal.h"
#include "PellixBroker/ModuleText.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixBroker {

using CANCore::CANError;
using detail::onStrand;

// --- Public entry points ------------------------------------------------------------------------

asio::awaitable<std::optional<CANError>> Broker::setDeviceBitrate(std::string name, std::int64_t bitsPerSecond) {
  return onStrand<std::optional<CANError>>(
      strand_, [self = shared_from_this(), name = std::move(name), bitsPerSecond]() -> asio::awaitable<std::optional<CANError>> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_return co_await self->changeBitrate(name, bitsPerSecond);
      });
}

asio::awaitable<std::optional<CANError>> Broker::setDeviceMode(std::string name, CANCore::CANMode mode) {
  return onStrand<std::optional<CANError>>(
      strand_, [self = shared_from_this(), name = std::move(name), mode]() -> asio::awaitable<std::optional<CANError>> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_return co_await self->changeMode(name, mode);
      });
}

// --- Configuration ------------------------------------------------------------------------------

std::int64_t Broker::configuredRate(const std::string& name) const {
  auto it = deviceBitsPerSecond_.find(name);
  return it == deviceBitsPerSecond_.end() ? PellixProtocol::PellixConstants::defaultBitsPerSecond : it->second;
}

CANCore::CANMode Broker::configuredMode(const std::string& name) const {
  auto it = deviceModes_.find(name);
  return it == deviceModes_.end() ? CANCore::CANMode::normal : it->second;
}

bool Broker::wantedOpen(const SharedBus& bus) const {
  if (bus.kind == BusKind::virtualBus) return false;
  if (bus.kind == BusKind::physical && bus.autoMonitorEnabled) return true;
  return bus.hasStartedSubscriber();
}

// --- A bus's turn -------------------------------------------------------------------------------

asio::awaitable<Broker::BusTurn> Broker::takeTurn(SharedBusPtr bus, bool evenIfGone) {
  if (!bus) co_return BusTurn{};
  auto guard = co_await bus->gate->lock();
  if (!evenIfGone && !isCurrent(bus)) co_return BusTurn{};
  co_return BusTurn(std::move(bus), std::move(guard));
}

asio::awaitable<Broker::BusTurn> Broker::takeTurn(std::string name, std::vector<BusKind> kinds) {
  if (kinds.empty()) co_return BusTurn{};
  for (auto bus = table_.findNamed(name, kinds); bus;) {
    auto guard = co_await bus->gate->lock();
    // Whatever ran before this turn may have removed or renamed the bus: the work is for the bus
    // that has the name now.
    if (isCurrent(bus) && bus->info.name == name) co_return BusTurn(std::move(bus), std::move(guard));
    guard.unlock();
    auto next = table_.findNamed(name, kinds);
    if (next == bus) break;
    bus = std::move(next);
  }
  co_return BusTurn{};
}

// --- Reconcile ----------------------------------------------------------------------------------

asio::awaitable<std::optional<CANError>> Broker::reconcile(SharedBusPtr bus) {
  if (bus->kind == BusKind::virtualBus) co_return std::nullopt;
  auto turn = co_await takeTurn(bus);
  if (!turn) co_return CANError::disconnected();
  co_return co_await reconcileLocked(turn);
}

asio::awaitable<std::optional<CANError>> Broker::reconcileLocked(const BusTurn& turn, std::optional<OpenRequest>* tried) {
  const SharedBusPtr& bus = turn.bus();
  if (!isCurrent(bus)) co_return CANError::disconnected();
  const std::int64_t rate = configuredRate(bus->info.name);
  if (!wantedOpen(*bus)) {
    bus->cancelReconnect();
    if (bus->onBus) co_await takeOffBus(turn);
    if (isCurrent(bus)) reachability_.startListening(*bus);
    co_return std::nullopt;
  }
  if (auto listener = reachability_.takeListener(bus->info.handle)) co_await ReachabilityMonitor::stopListener(listener);
  if (!isCurrent(bus)) co_return CANError::disconnected();
  const CANCore::CANMode mode = configuredMode(bus->info.name);
  if (!bus->onBus) {
    if (tried) *tried = OpenRequest{rate, mode};
    co_return co_await open(turn, rate, mode);
  }
  if (!bus->mode || *bus->mode != mode || !bus->bitrate || bus->bitrate->bitsPerSecond != rate) {
    co_await takeOffBus(turn);
    if (!isCurrent(bus)) co_return CANError::disconnected();
    if (tried) *tried = OpenRequest{rate, mode};
    co_return co_await open(turn, rate, mode);
  }
  // A client that starts the bus while a bit-rate scan's pass runs it at the configured rate and
  // mode takes that channel over: its traffic reaches the client, and the scan leaves it open.
  if (bus->scanChannel && bus->scanChannel == bus->channel && bus->hasStartedSubscriber()) bus->scanChannel = nullptr;
  co_return std::nullopt;
}

asio::awaitable<std::optional<CANError>> Broker::open(const BusTurn& turn, std::int64_t rate, CANCore::CANMode mode) {
  const SharedBusPtr& bus = turn.bus();
  auto error = co_await bringOnBus(turn, rate, mode);
  if (!error) {
    if (advertisement(*bus) != bus->advertisedRate) notifyBusMode(*bus);
    co_return std::nullopt;
  }
  if (detail::isPermanent(*error)) co_return error;
  if (isCurrent(bus) && wantedOpen(*bus)) startReconnecting(bus);
  co_return error;
}

asio::awaitable<std::optional<CANError>> Broker::bringOnBus(const BusTurn& turn, std::int64_t rate, CANCore::CANMode mode) {
  const SharedBusPtr bus = turn.bus();
  if (!bus->makeChannel) co_return CANError::notSupported(moduleString("bus has no channel"));
  struct Outcome {
    std::shared_ptr<CANCore::CANChannel> channel;
    std::optional<CANError> error;
  };
  CANCore::CANBitrate bitrate;
  bitrate.bitsPerSecond = rate;
  auto maker = bus->makeChannel;
  // Making and starting a channel may block (USB, a 30 s remote connect): off the strand.
  auto makeAndStart = [maker, bitrate, mode]() -> Outcome {
    std::shared_ptr<CANCore::CANChannel> channel;
    try {
      channel = maker();
      if (!channel) return {nullptr, CANError::openFailed(0)};
      channel->start(bitrate, mode);
      return {channel, std::nullopt};
    } catch (...) {
      return {channel, detail::errorOf(std::current_exception(), CANError::openFailed(0))};
    }
  };
  Outcome outcome = co_await Concurrency::offload(std::move(makeAndStart));
  if (outcome.error) {
    bus->lastOpenFailure = outcome.error->description();
    if (outcome.error->kind == CANError::Kind::bitrateNotSupported && outcome.channel)
      co_await noteSupportedRates(bus, outcome.channel);
    // A channel whose start failed is dropped without a close of ours; its destructor may
    // still release the device, so it goes away off the strand.
    if (outcome.channel) {
      auto release = [channel = std::move(outcome.channel)]() mutable { channel.reset(); };
      co_await Concurrency::offload(std::move(release));
    }
    co_return outcome.error;
  }
  auto channel = outcome.channel;
  if (!isCurrent(bus)) {
    // The bus left (or the broker stopped) while it was opening: nobody will close this one.
    co_await detail::closeOffStrand(channel);
    co_return CANError::disconnected();
  }
  // Where a removal's clean-up finds it while the steps below wait; shown nowhere before the bus
  // is on the bus.
  bus->channel = channel;
  auto readTiming = [channel] { return channel->bitTiming(); };
  auto timing = co_await Concurrency::offload(std::move(readTiming));
  co_await noteSupportedRates(bus, channel);
  if (!isCurrent(bus)) {
    // Removed while its timing was read: the record's teardown closes the channel, and the
    // removal stays the last thing watchers hear of the bus.
    co_return CANError::disconnected();
  }
  // On the bus only now that its opening is complete: a request in between saw it off the bus,
  // never open without the timing its load is measured against.
  bus->bitrate = bitrate;
  bus->mode = mode;
  bus->bitTiming = timing;
  bus->onBus = true;
  bus->lastOpenFailure.reset();
  bus->resetHealth(mode);
  bus->clearTraffic();
  bus->onBusSince = clock_.wallSeconds();
  reachability_.wentOnBus(*bus);
  std::weak_ptr<Broker> weak = weak_from_this();
  const std::uint64_t handle = bus->info.handle;
  auto events = channel->events();
  bus->rxTask = Concurrency::Task::spawn(strand_, [weak, handle, channel, events](Concurrency::Task self) -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      auto event = co_await events->nextAsync();
      if (!event || self.isCancelled()) break;
      if (auto broker = weak.lock()) broker->busReceived(handle, *event);
    }
    if (self.isCancelled()) co_return;
    if (auto broker = weak.lock()) co_await broker->busChannelEnded(handle, channel);
  });
  co_return std::nullopt;
}

asio::awaitable<void> Broker::takeOffBus(const BusTurn& turn, OffBusCause cause) {
  const SharedBusPtr bus = turn.bus();
  // A stream that ended has ended its receive task too; the task runs this very step.
  if (cause == OffBusCause::closed && bus->rxTask) bus->rxTask.cancel();
  bus->rxTask = {};
  if (auto channel = bus->channel) co_await detail::closeOffStrand(channel);
  bus->channel = nullptr;
  bus->onBus = false;
  bus->mode.reset();
  bus->bitrate.reset();
  bus->bitTiming.reset();
  bus->resetHealth(CANCore::CANMode::normal);
  // A stream that ended keeps the traffic record of its opening.
  if (cause == OffBusCause::closed) bus->clearTraffic();
}

asio::awaitable<void> Broker::noteSupportedRates(SharedBusPtr bus, std::shared_ptr<CANCore::CANChannel> channel) {
  const auto& standard = CANCore::CANBitrate::standardRates();
  auto ask = [channel, &standard] { return channel->supportedRates(standard); };
  auto accepted = co_await Concurrency::offload(std::move(ask));
  for (const auto& rate : standard) {
    bool found = false;
    for (const auto& a : accepted)
      if (a.bitsPerSecond == rate.bitsPerSecond) found = true;
    if (!found) bus->unsupportedRates.insert(rate.bitsPerSecond);
  }
}

// --- Settings -----------------------------------------------------------------------------------
//
// A setting change of an attached bus runs whole in the bus's turn: it takes the turn before it
// stores its value and keeps it through the reconcile, the learning, the revert and the second
// reconcile. Changes, client starts, scan steps and removals of one bus therefore run one after
// another in arrival order, and each reads the stored settings only once the ones ahead of it have
// finished: a refusal is the refusal of this change's own value, and its revert undoes nothing else.

namespace {

/// Stores a bus's setting under its name and reports it; returns what puts the previous value
/// back (reporting `fallback` when there was none), only while the entry still holds `value`, and
/// says whether it did.
template <class Value>
std::function<bool()> storeSetting(std::map<std::string, Value>& values,
                                   const std::function<void(const std::string&, Value)>& onChange, Value fallback,
                                   const std::string& name, Value value) {
  std::optional<Value> previous;
  if (auto it = values.find(name); it != values.end()) previous = it->second;
  values[name] = value;
  if (onChange) onChange(name, value);
  return [&values, &onChange, fallback, name, value, previous] {
    // Someone stored another value since (a change made while the adapter was away): that
    // choice stands.
    if (auto it = values.find(name); it == values.end() || it->second != value) return false;
    if (!previous) {
      values.erase(name);
      if (onChange) onChange(name, fallback);
    } else {
      values[name] = *previous;
      if (onChange) onChange(name, *previous);
    }
    return true;
  };
}

}  // namespace

asio::awaitable<std::optional<CANError>> Broker::applySetting(BusTurn turn, std::function<bool()> revert,
                                                              std::function<void(const CANError&)> learn,
                                                              bool announceAlways) {
  auto announce = [&](SharedBus& bus) {
    if (announceAlways || advertisement(bus) != bus.advertisedRate) notifyBusMode(bus);
  };
  const SharedBusPtr bus = turn.bus();
  auto error = co_await reconcileLocked(turn);
  if (!error) {
    announce(*bus);
    co_return std::nullopt;
  }
  if (!isCurrent(bus) && !detail::isPermanent(*error)) {
    // The adapter left, or the broker stopped, while the bus reopened: nothing refused the
    // setting, which stays stored and applies when the adapter next arrives. A refusal that came
    // before the adapter left is still a refusal, and is undone below.
    co_return std::nullopt;
  }
  // In this turn the open tried this change's own value: the refusal is of that value.
  learn(*error);
  const bool undone = revert();
  if (isCurrent(bus)) {
    co_await reconcileLocked(turn);
    announce(*bus);
  } else if (undone) {
    // The adapter left while its reopen was refused; a bus of that name that arrived meanwhile
    // opened with the refused value and must now run with the one put back.
    const std::string name = bus->info.name;
    const std::vector<BusKind> kinds{bus->kind};
    endTurn(turn);
    if (auto now = co_await takeTurn(name, kinds)) {
      co_await reconcileLocked(now);
      announce(*now.bus());
    }
  }
  co_return error;
}

asio::awaitable<std::optional<CANError>> Broker::changeBitrate(std::string name, std::int64_t bitsPerSecond) {
  const std::vector<BusKind> kinds{BusKind::physical};  // named: see closeOffStrand
  auto turn = co_await takeTurn(name, kinds);
  if (turn && turn->unsupportedRates.contains(bitsPerSecond))
    co_return CANError::notSupported(moduleString("This adapter can’t run at that bit rate."));
  auto revert = storeSetting(deviceBitsPerSecond_, onBitrateChange_, PellixProtocol::PellixConstants::defaultBitsPerSecond,
                             name, bitsPerSecond);
  if (!turn) co_return std::nullopt;
  auto learn = [bus = turn.bus(), bitsPerSecond](const CANError& error) {
    if (error.kind == CANError::Kind::bitrateNotSupported) bus->unsupportedRates.insert(bitsPerSecond);
  };
  co_return co_await applySetting(std::move(turn), std::move(revert), std::move(learn), false);
}

asio::awaitable<std::optional<CANError>> Broker::changeMode(std::string name, CANCore::CANMode mode) {
  // No bus of that name (none ever, or none once this change's turn came): nothing is stored.
  const std::vector<BusKind> kinds{BusKind::physical, BusKind::remote};
  auto turn = co_await takeTurn(name, kinds);
  if (!turn) co_return std::nullopt;
  auto revert = storeSetting(deviceModes_, onModeChange_, CANCore::CANMode::normal, name, mode);
  auto learn = [bus = turn.bus(), mode](const CANError& error) {
    if (error.kind == CANError::Kind::modeNotSupported && mode == CANCore::CANMode::listenOnly)
      bus->listenOnlySupported = false;
  };
  co_return co_await applySetting(std::move(turn), std::move(revert), std::move(learn), true);
}

// --- Advertisement ------------------------------------------------------------------------------

std::optional<CANCore::CANBitTiming> Broker::busBitTiming(const SharedBus& bus) const {
  if (bus.kind != BusKind::physical || !bus.bitTiming) return std::nullopt;
  if (bus.info.capabilities.bitrateIsConfigurable) {
    if (bus.bitrate && bus.bitrate->bitsPerSecond == configuredRate(bus.info.name)) return bus.bitTiming;
    return std::nullopt;
  }
  return bus.bitTiming;
}

std::optional<CANCore::CANBitrate> Broker::busBitrate(const SharedBus& bus) const {
  if (auto timing = busBitTiming(bus)) {
    CANCore::CANBitrate rate;
    rate.bitsPerSecond = detail::segmentsBitsPerSecond(timing->nominal);
    if (timing->data) rate.dataBitsPerSecond = detail::segmentsBitsPerSecond(*timing->data);
    return rate;
  }
  if (bus.kind == BusKind::physical && bus.info.capabilities.bitrateIsConfigurable) {
    CANCore::CANBitrate rate;
    rate.bitsPerSecond = configuredRate(bus.info.name);
    return rate;
  }
  return std::nullopt;
}

SharedBus::RateAdvertisement Broker::advertisement(const SharedBus& bus) const {
  return SharedBus::RateAdvertisement{busBitrate(bus), busBitTiming(bus)};
}

PellixProtocol::PellixMessage Broker::busModeMessage(SharedBus& bus) {
  auto rate = busBitrate(bus);
  auto timing = busBitTiming(bus);
  bus.advertisedRate = SharedBus::RateAdvertisement{rate, timing};
  const CANCore::CANMode mode = bus.kind == BusKind::virtualBus ? CANCore::CANMode::normal : configuredMode(bus.info.name);
  return PellixProtocol::PellixMessage::BusMode{bus.info.handle, mode, rate, timing};
}

void Broker::notifyBusMode(SharedBus& bus) {
  SharedMessage message(busModeMessage(bus));
  for (const auto& [id, subscription] : bus.subscriptions) subscription->endpoint->deliverShared(message);
}

}  // namespace PellixBroker
