// Reachability of idle remote buses: the probe sweep, on-demand probes with their floor, the
// trial open of a TCP bus, the host probe and idle-peer listener of a UDP bus, route diagnosis,
// the network-path watch, and the device events that follow a bus in and out of view.
//
// Every probe and listener carries the generation it was started with and applies its result
// only while the bus still has that generation and is idle; the tasks hold the broker weakly and
// find the bus again by handle after every wait.

#include <asio/post.hpp>

#include "Concurrency/AsyncStream.h"
#include "Concurrency/Offload.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerInternal.h"
#include "PellixBroker/ModuleText.h"
#include "PellixCannelloni/CannelloniChannel.h"

namespace PellixBroker {

using detail::onStrand;
using Message = PellixProtocol::PellixMessage;
using PellixCannelloni::CannelloniTransport;

// Returns once the probes have been kicked; it does not wait for their answers, which arrive later
// through setReachability.
asio::awaitable<void> Broker::probeNow() {
  return onStrand<void>(strand_, [self = shared_from_this()]() -> asio::awaitable<void> {
    self->probeRemoteBusesPastFloor();
    co_return;
  });
}

// The floor is measured from the start of a bus's last probe, not its end, and a bus never probed
// is kicked at once. With a floor of 5 s and a probe started at 100 s, a call at 103 s skips the
// bus and one at 105 s kicks it. Skipped buses still get their listener reconciled.
void Broker::probeRemoteBusesPastFloor() {
  const std::uint64_t now = clock_.monotonicNanoseconds();
  const auto floor = static_cast<std::uint64_t>(detail::secondsToNanos(probeFloor_).count());
  for (const auto& bus : orderedBuses()) {
    if (bus->kind != BusKind::remote) continue;
    if (!bus->lastProbeStart || now - *bus->lastProbeStart >= floor) kickProbe(*bus);
  }
  reconcileListeners();
}

// Ignores the floor, unlike probeNow; the sweep and the network watch come through here. Busy
// buses are passed to kickProbe as well, because that is what invalidates a probe they may still
// have running.
void Broker::probeIdleRemoteBuses() {
  for (const auto& bus : orderedBuses())
    if (bus->kind == BusKind::remote) kickProbe(*bus);
  reconcileListeners();
}

bool Broker::isIdle(const SharedBus& bus) const { return !bus.onBus && !bus.hasStartedSubscriber(); }

// Called after each wait of a probe. A null result means the bus is gone, was given a newer
// generation or is in use by now, and the caller must then drop its answer.
SharedBusPtr Broker::probedBus(std::uint64_t handle, std::int64_t generation) const {
  auto bus = findBus(handle);
  if (!bus || bus->probeGeneration != generation || !isIdle(*bus)) return nullptr;
  return bus;
}

// Either starts a probe or, for a bus that may not be probed, makes the answer of a running one
// worthless by raising the generation and cancelling it.
void Broker::kickProbe(SharedBus& bus) {
  // A remote bus without a connection is never probed (and must not be re-kicked forever).
  if (bus.kind == BusKind::remote && isIdle(bus) && bus.remoteConnection) {
    // Placed before the running-probe check, so that a missing network is diagnosed even while a
    // slow probe is still under way.
    if (!hasNetwork_) kickDirectLinkDiagnosis(bus);
    // A running probe is never replaced by a new kick.
    if (bus.probeTask && !bus.probeTask.isFinished()) return;
    const std::int64_t generation = ++bus.probeGeneration;
    // The owner stays put when the generation is raised only to invalidate. If probe 4 runs and
    // the bus opens, the generation becomes 5 and the answer of 4 is dropped, yet finishProbe
    // still recognises 4 as owner and clears the task.
    bus.probeOwner = generation;
    bus.lastProbeStart = clock_.monotonicNanoseconds();
    std::weak_ptr<Broker> weak = weak_from_this();
    const std::uint64_t handle = bus.info.handle;
    const bool tcp = bus.remoteConnection->transport == CannelloniTransport::tcp;
    bus.probeTask = Concurrency::Task::spawn(
        strand_, [weak, handle, generation, tcp, strand = strand_]() -> asio::awaitable<void> {
          // With throwing switched off, a cancelled probe runs on to finishProbe instead of
          // leaving by an exception at its next wait, which would skip the cleanup.
          co_await asio::this_coro::throw_if_cancelled(false);
          // A later turn of the strand: the kick stores the task before the probe looks at it.
          co_await asio::post(strand, asio::use_awaitable);
          // This strong reference lasts for the whole probe, since the member coroutines use the
          // broker across their waits.
          auto broker = weak.lock();
          if (!broker) co_return;
          if (tcp)
            co_await broker->probe(handle, generation);
          else
            co_await broker->probeHost(handle, generation);
        });
    return;
  }
  ++bus.probeGeneration;
  if (bus.probeTask) bus.probeTask.cancel();
}

// Every way out of a probe that still finds its bus ends here. If no answer has been recorded, for
// example because the result was dropped, the bus is kicked again at once; kickProbe decides
// whether it is still eligible.
void Broker::finishProbe(std::uint64_t handle, std::int64_t generation) {
  auto bus = findBus(handle);
  if (!bus || bus->probeOwner != generation) return;
  bus->probeTask = {};
  if (!bus->probeAnswered) kickProbe(*bus);
}

asio::awaitable<void> Broker::probeHost(std::uint64_t handle, std::int64_t generation) {
  auto bus = findBus(handle);
  if (!bus) co_return;
  if (bus->probeGeneration == generation && bus->remoteConnection && isIdle(*bus)) {
    // Host, port and the probe function are copied before the wait, because the bus may be
    // reconfigured or removed during it.
    auto hostProbe = remote_.hostProbe;
    const std::string host = bus->remoteConnection->host;
    const std::int64_t port = bus->remoteConnection->port;
    const PellixCannelloni::HostProbe::Result result = co_await hostProbe(host, port);
    if ((bus = probedBus(handle, generation))) {
      using Kind = PellixCannelloni::HostProbe::Result::Kind;
      if (result.kind == Kind::down) {
        // Forgetting the peer here means that a host which comes back is only unknown until the
        // listener hears a datagram again.
        bus->heardPeer = false;
        setReachability(RemoteReachability::unreachable(result.reason), *bus);
      } else {
        // A host that answers proves nothing about the cannelloni peer.
        setReachability(bus->heardPeer ? RemoteReachability::reachable() : RemoteReachability::unknown(), *bus);
      }
    }
  }
  finishProbe(handle, generation);
}

asio::awaitable<void> Broker::probe(std::uint64_t handle, std::int64_t generation) {
  auto bus = findBus(handle);
  if (!bus) co_return;
  if (bus->probeGeneration != generation || !bus->remoteConnection || !isIdle(*bus)) {
    finishProbe(handle, generation);
    co_return;
  }
  // Connection and rate are copies, so the trial uses one consistent set of settings even if the
  // bus is changed while it runs.
  const PellixCannelloni::CannelloniConfig connection = *bus->remoteConnection;
  const std::int64_t rate = configuredRate(bus->info.name);
  auto factory = remoteChannelFactory_;
  // The trial channel is the probe's own; the bus's channel is not touched. Making and starting
  // it may wait up to the connect time-out, so it runs off the strand.
  auto trialOpen = [factory, connection, rate]() -> std::shared_ptr<CANCore::CANChannel> {
    auto channel = factory(connection, 3.0);
    if (!channel) throw CANCore::CANException(CANCore::CANError::notSupported("no remote channel"));
    CANCore::CANBitrate bitrate;
    bitrate.bitsPerSecond = rate;
    channel->start(bitrate, CANCore::CANMode::listenOnly);
    return channel;
  };
  std::shared_ptr<CANCore::CANChannel> trial;
  // A handler cannot contain co_await, and the route diagnosis below has to wait, so the exception
  // is kept and unpacked later.
  std::exception_ptr failure;
  try {
    trial = co_await Concurrency::offload(std::move(trialOpen));
  } catch (...) {
    failure = std::current_exception();
  }
  if (trial) {
    // The trial is closed even if its answer is no longer wanted. The bus is looked up only after
    // this last wait, so the check is current when the result is stored.
    co_await detail::closeOffStrand(trial);
    if ((bus = probedBus(handle, generation))) setReachability(RemoteReachability::reachable(), *bus);
    finishProbe(handle, generation);
    co_return;
  }
  std::optional<CANCore::CANError> error;
  std::string reason;
  try {
    std::rethrow_exception(failure);
  } catch (const CANCore::CANException& e) {
    error = e.error();
    reason = e.error().description();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = CANCore::CANError::notSupported("unknown failure").description();
  }
  // A refusal by the local machine says nothing about the remote end, so the bus becomes unknown
  // rather than unreachable and is not hidden for it.
  if (error && *error == PellixCannelloni::CannelloniChannel::localNetworkDenied()) {
    if ((bus = probedBus(handle, generation))) setReachability(RemoteReachability::unknown(), *bus);
    finishProbe(handle, generation);
    co_return;
  }
  if (error && error->kind == CANCore::CANError::Kind::timedOut) reason = moduleFormat("No response from %@", connection.host);
  // Reached for every other failure. A direct link without gateway replaces whatever reason was
  // found so far, including the time-out text.
  auto diagnose = remote_.routeDiagnosis;
  const PellixCannelloni::RouteDiagnosis::Finding finding = co_await diagnose(connection.host);
  if (finding.kind == PellixCannelloni::RouteDiagnosis::Finding::Kind::directLinkNoGateway)
    reason = directLinkReason(connection.host, finding.interface);
  if ((bus = probedBus(handle, generation))) setReachability(RemoteReachability::unreachable(reason), *bus);
  finishProbe(handle, generation);
}

// The placeholders are filled in order, so the interface is passed twice: host "bench" on "en7"
// gives "bench is on a direct link (en7)" and ends with "settings of en7".
std::string Broker::directLinkReason(const std::string& host, const std::string& interface) {
  return moduleFormat(
      "%@ is on a direct link (%@) with no gateway — this machine won’t route it. Add a gateway (router) to the "
      "settings of %@.",
      host, interface, interface);
}

// Overlays the missing network without changing the stored state, so the last answer reappears
// when the network does. A bus stored as reachable keeps that state even without a network.
RemoteReachability Broker::effectiveReachability(const SharedBus& bus) const {
  if (bus.kind == BusKind::remote && !hasNetwork_ && !bus.reachability.isReachable())
    return RemoteReachability::unreachable(bus.directLinkReason ? *bus.directLinkReason
                                                                : moduleString("no network connection"));
  return bus.reachability;
}

// The old visibility has to be read before the new state is stored. Watchers hear only of a
// crossing: with a network, going from unknown to unreachable announces the device as gone, while
// unknown to reachable announces nothing.
void Broker::setReachability(RemoteReachability reachability, SharedBus& bus) {
  const bool wasVisible = visibleToWatchers(bus);
  bus.reachability = std::move(reachability);
  // An answer from the listener counts too, so a datagram heard during a probe also stops
  // finishProbe from kicking again.
  bus.probeAnswered = true;
  if (bus.kind != BusKind::remote) return;
  const bool isVisible = !effectiveReachability(bus).isUnreachable();
  if (isVisible == wasVisible) return;
  announceDevice(bus.info, isVisible);
}

// --- Idle-peer listeners ------------------------------------------------------------------------

void Broker::reconcileListeners() {
  // Safe to repeat: startListening leaves an existing listener alone and dropListener does nothing
  // without one.
  for (const auto& bus : orderedBuses()) {
    if (bus->kind != BusKind::remote) continue;
    if (bus->remoteConnection && bus->remoteConnection->transport == CannelloniTransport::udp && isIdle(*bus))
      startListening(*bus);
    else
      dropListener(*bus);
  }
}

void Broker::startListening(SharedBus& bus) {
  if (bus.kind != BusKind::remote || !bus.remoteConnection || bus.remoteConnection->transport != CannelloniTransport::udp ||
      !isIdle(bus) || bus.listener || stopped_)
    return;
  auto makeListener = remote_.peerListener;
  auto listener = makeListener ? makeListener(*bus.remoteConnection) : nullptr;
  if (!listener) return;
  // The stream is taken and its reader spawned before start(), so a consumer is already in place
  // when the first datagram arrives.
  auto heard = listener->heard();
  bus.listener = listener;
  // Counted apart from the probe generation, so a new probe does not silence a listener that is
  // still valid.
  const std::int64_t generation = ++bus.listenGeneration;
  const std::uint64_t handle = bus.info.handle;
  std::weak_ptr<Broker> weak = weak_from_this();
  bus.listenTask = Concurrency::Task::spawn(strand_, [weak, handle, generation, heard, strand = strand_]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::post(strand, asio::use_awaitable);
    if (heard) {
      for (;;) {
        auto datagram = co_await heard->nextAsync();
        if (!datagram) break;
        // The broker is locked for one datagram at a time; waiting for the next one does not keep
        // it alive.
        if (auto broker = weak.lock()) broker->peerHeard(handle, generation);
      }
    }
    if (auto broker = weak.lock()) broker->listenerEnded(handle, generation);
  });
  listener->start();
}

void Broker::peerHeard(std::uint64_t handle, std::int64_t generation) {
  auto bus = findBus(handle);
  if (!bus || bus->listenGeneration != generation || !isIdle(*bus)) return;
  bus->heardPeer = true;
  setReachability(RemoteReachability::reachable(), *bus);
}

// A different generation means takeListener has already removed this listener, and the fields may
// belong to its successor.
void Broker::listenerEnded(std::uint64_t handle, std::int64_t generation) {
  auto bus = findBus(handle);
  if (!bus || bus->listenGeneration != generation) return;
  // Ended by itself: it is not stopped again.
  bus->listener = nullptr;
  bus->listenTask = {};
}

// What was heard over the old network path proves nothing about the new one. The listeners dropped
// here are opened afresh by the reconcileListeners call that ends probeIdleRemoteBuses.
void Broker::expireHeardPeers() {
  for (const auto& bus : orderedBuses()) {
    if (bus->kind != BusKind::remote) continue;
    dropListener(*bus);
    if (bus->heardPeer) {
      bus->heardPeer = false;
      // Stored directly: nothing is announced and the answer stays recorded.
      if (bus->remoteConnection && bus->remoteConnection->transport == CannelloniTransport::udp &&
          bus->reachability.isReachable())
        bus->reachability = RemoteReachability::unknown();
    }
  }
}

// --- Network path and direct links --------------------------------------------------------------

void Broker::networkPathChanged(bool up) {
  expireHeardPeers();
  // The path can change while the network stays up, so the buses are probed again although nothing
  // is announced here.
  if (up == hasNetwork_) {
    probeIdleRemoteBuses();
    return;
  }
  std::vector<std::pair<SharedBusPtr, bool>> before;
  for (const auto& bus : orderedBuses())
    if (bus->kind == BusKind::remote) before.emplace_back(bus, visibleToWatchers(*bus));
  if (up) {
    for (const auto& [bus, visible] : before) {
      if (!isIdle(*bus) || bus->reachability.isReachable()) continue;
      // If a probe now running ends without storing an answer, finishProbe starts another one over
      // the restored network.
      bus->probeAnswered = false;
      bus->directLinkReason.reset();
      // The handle is left in place: the cancelled diagnosis discards its finding and then forgets
      // itself.
      if (bus->directLinkTask) bus->directLinkTask.cancel();
    }
  }
  hasNetwork_ = up;
  // When the network goes, an idle bus stored as unknown becomes effectively unreachable and is
  // announced as gone; when it returns, the same comparison brings the bus back.
  for (const auto& [bus, wasVisible] : before) {
    const bool isVisible = visibleToWatchers(*bus);
    if (isVisible == wasVisible) continue;
    announceDevice(bus->info, isVisible);
  }
  // Has to follow the change of hasNetwork_, because kickProbe reads it to decide on a direct-link
  // diagnosis.
  probeIdleRemoteBuses();
}

// One diagnosis per bus at a time. The task receives its own handle so that it can later tell
// itself from a successor.
void Broker::kickDirectLinkDiagnosis(SharedBus& bus) {
  if (bus.kind != BusKind::remote || !isIdle(bus) || bus.directLinkTask || !bus.remoteConnection) return;
  std::weak_ptr<Broker> weak = weak_from_this();
  const std::uint64_t handle = bus.info.handle;
  const std::string host = bus.remoteConnection->host;
  bus.directLinkTask =
      Concurrency::Task::spawn(strand_, [weak, handle, host, strand = strand_](Concurrency::Task self) -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::post(strand, asio::use_awaitable);
        if (auto broker = weak.lock()) co_await broker->runDirectLinkDiagnosis(handle, host, self);
      });
}

asio::awaitable<void> Broker::runDirectLinkDiagnosis(std::uint64_t handle, std::string host, Concurrency::Task task) {
  if (!task.isCancelled()) {
    auto diagnose = remote_.routeDiagnosis;
    const PellixCannelloni::RouteDiagnosis::Finding finding = co_await diagnose(host);
    auto bus = findBus(handle);
    // The finding explains a missing network for one particular host, so it is dropped if the
    // network is back, the bus is in use or its host has changed.
    if (bus && !task.isCancelled() && !hasNetwork_ && isIdle(*bus) && bus->remoteConnection &&
        bus->remoteConnection->host == host) {
      if (finding.kind == PellixCannelloni::RouteDiagnosis::Finding::Kind::directLinkNoGateway)
        bus->directLinkReason = directLinkReason(host, finding.interface);
      else
        bus->directLinkReason.reset();
    }
  }
  // Only the task itself is forgotten, never a newer diagnosis of the same bus.
  if (auto bus = findBus(handle); bus && bus->directLinkTask == task) bus->directLinkTask = {};
}

// Empties the handle at once, unlike the network watch, so that a diagnosis for a new host can
// start without waiting for the cancelled one.
void Broker::clearDirectLink(SharedBus& bus) {
  bus.directLinkReason.reset();
  if (bus.directLinkTask) bus.directLinkTask.cancel();
  bus.directLinkTask = {};
}

// --- Background tasks ---------------------------------------------------------------------------

void Broker::startReachabilityTasks() {
  std::weak_ptr<Broker> weak = weak_from_this();
  const auto interval = detail::secondsToNanos(probeInterval_);
  Concurrency::Clock* sweepClock = &sweepClock_;
  // The first sweep runs right away and the interval is slept afterwards. A sweep only kicks
  // probes, so a slow probe does not delay the next round.
  probeSweep_ = Concurrency::Task::spawn(
      strand_, [weak, interval, sweepClock, strand = strand_](Concurrency::Task self) -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::post(strand, asio::use_awaitable);
        for (;;) {
          if (self.isCancelled()) co_return;
          if (auto broker = weak.lock()) broker->probeIdleRemoteBuses();
          if (!co_await sweepClock->sleepFor(interval)) co_return;
        }
      });
  auto makePaths = remote_.networkPaths;
  // Without a path source there is no watch, and networkPathChanged is not driven from here.
  pathStream_ = makePaths ? makePaths() : nullptr;
  if (auto paths = pathStream_) {
    pathWatch_ = Concurrency::Task::spawn(strand_, [weak, paths, strand = strand_]() -> asio::awaitable<void> {
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await asio::post(strand, asio::use_awaitable);
      for (;;) {
        auto up = co_await paths->nextAsync();
        if (!up) co_return;
        if (auto broker = weak.lock()) broker->networkPathChanged(*up);
      }
    });
  }
}

// Raising the generation first makes peerHeard and listenerEnded ignore whatever the old task
// still delivers. The caller takes over the listener and has to stop it.
std::shared_ptr<PellixCannelloni::PeerListening> Broker::takeListener(SharedBus& bus) {
  if (!bus.listener) return nullptr;
  ++bus.listenGeneration;
  if (bus.listenTask) bus.listenTask.cancel();
  bus.listenTask = {};
  return std::exchange(bus.listener, nullptr);
}

void Broker::dropListener(SharedBus& bus) {
  if (auto listener = takeListener(bus)) {
    // Broker and listener are passed as parameters, not captured: the coroutine keeps its
    // parameters, whereas the closure is gone once this statement ends. The broker stays alive
    // until the stop is done.
    spawn([](std::shared_ptr<Broker> self, std::shared_ptr<PellixCannelloni::PeerListening> l) -> asio::awaitable<void> {
      co_await self->stopListener(std::move(l));
    }(shared_from_this(), std::move(listener)));
  }
}

asio::awaitable<void> Broker::stopListener(std::shared_ptr<PellixCannelloni::PeerListening> listener) {
  if (listener) co_await listener->stop();
}

}  // namespace PellixBroker
