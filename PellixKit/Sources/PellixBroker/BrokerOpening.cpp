// Opening and closing buses: reconcile, the receive task, learnt abilities, the two settings
// operations and the busMode advertisement.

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

// --- Reconcile ----------------------------------------------------------------------------------

asio::awaitable<std::optional<CANError>> Broker::reconcile(SharedBusPtr bus) {
  if (bus->kind == BusKind::virtualBus) co_return std::nullopt;
  // One reconcile (or take-off, stream end, teardown) of a bus at a time, in arrival order.
  auto guard = co_await bus->gate->lock();
  co_return co_await reconcileLocked(bus);
}

asio::awaitable<std::optional<CANError>> Broker::reconcileLocked(SharedBusPtr bus, std::optional<OpenRequest>* tried) {
  if (!isCurrent(bus)) co_return CANError::disconnected();
  const std::int64_t rate = configuredRate(bus->info.name);
  if (!wantedOpen(*bus)) {
    bus->cancelReconnect();
    if (bus->onBus) co_await takeOffBus(bus);
    if (isCurrent(bus)) reachability_.startListening(*bus);
    co_return std::nullopt;
  }
  if (auto listener = reachability_.takeListener(bus->info.handle)) co_await ReachabilityMonitor::stopListener(listener);
  if (!isCurrent(bus)) co_return CANError::disconnected();
  const CANCore::CANMode mode = configuredMode(bus->info.name);
  if (!bus->onBus) {
    if (tried) *tried = OpenRequest{rate, mode};
    co_return co_await open(bus, rate, mode);
  }
  if (!bus->mode || *bus->mode != mode || !bus->bitrate || bus->bitrate->bitsPerSecond != rate) {
    co_await takeOffBus(bus);
    if (!isCurrent(bus)) co_return CANError::disconnected();
    if (tried) *tried = OpenRequest{rate, mode};
    co_return co_await open(bus, rate, mode);
  }
  // A client that starts the bus while a bit-rate scan's pass runs it at the configured rate and
  // mode takes that channel over: its traffic reaches the client, and the scan leaves it open.
  if (bus->scanChannel && bus->scanChannel == bus->channel && bus->hasStartedSubscriber()) bus->scanChannel = nullptr;
  co_return std::nullopt;
}

asio::awaitable<std::optional<CANError>> Broker::open(SharedBusPtr bus, std::int64_t rate, CANCore::CANMode mode) {
  auto error = co_await bringOnBus(bus, rate, mode);
  if (!error) {
    if (advertisement(*bus) != bus->advertisedRate) notifyBusMode(*bus);
    co_return std::nullopt;
  }
  if (detail::isPermanent(*error)) co_return error;
  if (isCurrent(bus) && wantedOpen(*bus)) startReconnecting(bus);
  co_return error;
}

asio::awaitable<std::optional<CANError>> Broker::bringOnBus(SharedBusPtr bus, std::int64_t rate, CANCore::CANMode mode) {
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
  bus->channel = channel;
  bus->bitrate = bitrate;
  bus->mode = mode;
  bus->onBus = true;
  bus->lastOpenFailure.reset();
  auto readTiming = [channel] { return channel->bitTiming(); };
  bus->bitTiming = co_await Concurrency::offload(std::move(readTiming));
  co_await noteSupportedRates(bus, channel);
  bus->resetHealth(mode);
  bus->clearTraffic();
  bus->onBusSince = clock_.wallSeconds();
  if (!isCurrent(bus)) {
    // Removed while its timing was read: the record's teardown closes the channel, and the
    // removal stays the last thing watchers hear of the bus.
    co_return CANError::disconnected();
  }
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

asio::awaitable<void> Broker::takeOffBus(SharedBusPtr bus, OffBusCause cause) {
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
// A setting change of an attached bus runs whole under the bus's gate: it takes the gate before it
// stores its value and keeps it through the reconcile, the learning, the revert and the second
// reconcile. Changes, client starts, scan steps and removals of one bus therefore run one after
// another in arrival order, and each reads the stored settings only once the ones ahead of it have
// finished: a refusal is the refusal of this change's own value, and its revert undoes nothing else.

namespace {

/// Stores a bus's setting under its name and reports it; returns what puts the previous value
/// back (reporting `fallback` when there was none), only while the entry still holds `value`.
template <class Value>
std::function<void()> storeSetting(std::map<std::string, Value>& values,
                                   const std::function<void(const std::string&, Value)>& onChange, Value fallback,
                                   const std::string& name, Value value) {
  std::optional<Value> previous;
  if (auto it = values.find(name); it != values.end()) previous = it->second;
  values[name] = value;
  if (onChange) onChange(name, value);
  return [&values, &onChange, fallback, name, value, previous] {
    // Someone stored another value since: that choice stands.
    if (auto it = values.find(name); it == values.end() || it->second != value) return;
    if (!previous) {
      values.erase(name);
      if (onChange) onChange(name, fallback);
    } else {
      values[name] = *previous;
      if (onChange) onChange(name, *previous);
    }
  };
}

}  // namespace

asio::awaitable<std::pair<SharedBusPtr, Concurrency::AsyncMutex::Guard>> Broker::lockBus(
    std::function<SharedBusPtr()> find) {
  auto bus = find();
  while (bus) {
    auto guard = co_await bus->gate->lock();
    if (!bus->retired) co_return std::make_pair(bus, std::move(guard));
    guard.unlock();
    auto next = find();
    if (next == bus) break;
    bus = std::move(next);
  }
  co_return std::make_pair(SharedBusPtr{}, Concurrency::AsyncMutex::Guard{});
}

asio::awaitable<std::optional<CANError>> Broker::applySetting(
    SharedBusPtr bus, std::function<void()> revert, std::function<void(const CANError&, const OpenRequest&)> learn,
    bool announceAlways) {
  auto announce = [&] {
    if (announceAlways || advertisement(*bus) != bus->advertisedRate) notifyBusMode(*bus);
  };
  std::optional<OpenRequest> tried;
  auto error = co_await reconcileLocked(bus, &tried);
  if (!error) {
    announce();
    co_return std::nullopt;
  }
  if (!isCurrent(bus) && !detail::isPermanent(*error)) {
    // The adapter left, or the broker stopped, while the bus reopened: nothing refused the
    // setting, which stays stored and applies when the adapter next arrives. A refusal that came
    // before the adapter left is still a refusal, and is undone below.
    co_return std::nullopt;
  }
  if (tried) learn(*error, *tried);
  revert();
  co_await reconcileLocked(bus);
  announce();
  co_return error;
}

asio::awaitable<std::optional<CANError>> Broker::changeBitrate(std::string name, std::int64_t bitsPerSecond) {
  std::function<SharedBusPtr()> find = [this, name] { return findBusNamed(name, {BusKind::physical}); };
  auto locked = co_await lockBus(find);
  const SharedBusPtr bus = locked.first;
  if (bus && bus->unsupportedRates.contains(bitsPerSecond))
    co_return CANError::notSupported(moduleString("This adapter can’t run at that bit rate."));
  auto revert = storeSetting(deviceBitsPerSecond_, onBitrateChange_, PellixProtocol::PellixConstants::defaultBitsPerSecond,
                             name, bitsPerSecond);
  if (!bus) co_return std::nullopt;
  auto learn = [bus](const CANError& error, const OpenRequest& tried) {
    if (error.kind == CANError::Kind::bitrateNotSupported) bus->unsupportedRates.insert(tried.bitsPerSecond);
  };
  co_return co_await applySetting(bus, std::move(revert), std::move(learn), false);
}

asio::awaitable<std::optional<CANError>> Broker::changeMode(std::string name, CANCore::CANMode mode) {
  std::function<SharedBusPtr()> find = [this, name] { return findBusNamed(name, {BusKind::physical, BusKind::remote}); };
  auto locked = co_await lockBus(find);
  const SharedBusPtr bus = locked.first;
  if (!bus) co_return std::nullopt;
  auto revert = storeSetting(deviceModes_, onModeChange_, CANCore::CANMode::normal, name, mode);
  auto learn = [bus](const CANError& error, const OpenRequest& tried) {
    if (error.kind == CANError::Kind::modeNotSupported && tried.mode == CANCore::CANMode::listenOnly)
      bus->listenOnlySupported = false;
  };
  co_return co_await applySetting(bus, std::move(revert), std::move(learn), true);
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
