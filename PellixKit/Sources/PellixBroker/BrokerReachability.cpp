// Reachability of remote buses as far as the rest of the broker relies on it: the effective
// reachability, storing a new one with its announcement, and the idle-peer listener's hand-over.
// Probing idle remote buses (the sweep, on-demand probes, trial opens, listeners, route
// diagnosis and network-path changes) plugs in at `kickProbe`, `startListening` and the two
// tasks `start()` leaves room for.

#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerInternal.h"
#include "PellixBroker/ModuleStrings.h"

namespace PellixBroker {

using detail::onStrand;
using Message = PellixProtocol::PellixMessage;

asio::awaitable<void> Broker::probeNow() {
  return onStrand<void>(strand_, [self = shared_from_this()]() -> asio::awaitable<void> {
    self->probeNowNow();
    co_return;
  });
}

void Broker::probeNowNow() {
  const std::uint64_t now = clock_.monotonicNanoseconds();
  const auto floor = static_cast<std::uint64_t>(detail::secondsToNanos(probeFloor_).count());
  for (const auto& [handle, bus] : buses_) {
    if (bus->kind != BusKind::remote) continue;
    if (!bus->lastProbeStart || now - *bus->lastProbeStart >= floor) kickProbe(*bus);
  }
}

bool Broker::isIdle(const SharedBus& bus) const { return !bus.onBus && !bus.hasStartedSubscriber(); }

void Broker::kickProbe(SharedBus& bus) {
  if (bus.kind == BusKind::remote && isIdle(bus)) {
    // Probing an idle remote bus starts here (trial open or host probe).
    return;
  }
  ++bus.probeGeneration;
  if (bus.probeTask) bus.probeTask.cancel();
}

RemoteReachability Broker::effectiveReachability(const SharedBus& bus) const {
  if (bus.kind == BusKind::remote && !hasNetwork_ && !bus.reachability.isReachable())
    return RemoteReachability::unreachable(bus.directLinkReason ? *bus.directLinkReason
                                                                : moduleString("no network connection"));
  return bus.reachability;
}

void Broker::setReachability(RemoteReachability reachability, SharedBus& bus) {
  const bool wasVisible = visibleToWatchers(bus);
  bus.reachability = std::move(reachability);
  bus.probeAnswered = true;
  if (bus.kind != BusKind::remote) return;
  const bool isVisible = !effectiveReachability(bus).isUnreachable();
  if (isVisible == wasVisible) return;
  broadcastToWatchers(Message::DeviceEvent{isVisible ? CANCore::CANDeviceEvent::connected(bus.info)
                                                     : CANCore::CANDeviceEvent::disconnected(bus.info)});
}

void Broker::startListening(SharedBus&) {
  // An idle UDP remote bus gets its idle-peer listener here.
}

std::shared_ptr<PellixCannelloni::PeerListening> Broker::takeListener(SharedBus& bus) {
  if (!bus.listener) return nullptr;
  ++bus.listenGeneration;
  if (bus.listenTask) bus.listenTask.cancel();
  bus.listenTask = {};
  return std::exchange(bus.listener, nullptr);
}

void Broker::dropListener(SharedBus& bus) {
  if (auto listener = takeListener(bus)) {
    spawn([](std::shared_ptr<Broker> self, std::shared_ptr<PellixCannelloni::PeerListening> l) -> asio::awaitable<void> {
      co_await self->stopListener(std::move(l));
    }(shared_from_this(), std::move(listener)));
  }
}

asio::awaitable<void> Broker::stopListener(std::shared_ptr<PellixCannelloni::PeerListening> listener) {
  if (listener) co_await listener->stop();
}

}  // namespace PellixBroker
