// Every probe and listener carries the generation it was started with and applies its result
// only while the bus still has that generation and is idle; the tasks hold the bus table's owner
// weakly and find the bus again by handle after every wait.

#include "PellixBroker/ReachabilityMonitor.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Concurrency/AsyncStream.h"
#include "Concurrency/Offload.h"
#include "PellixBroker/BrokerInternal.h"
#include "PellixBroker/ModuleText.h"
#include "PellixCannelloni/CannelloniChannel.h"

namespace PellixBroker {

using PellixCannelloni::CannelloniTransport;

// The sweep clock falls back to clock_, so clock_ must stay declared before sweepClock_. The table
// and both clocks are held by reference and must outlive the monitor.
ReachabilityMonitor::ReachabilityMonitor(BusTable& table, Settings settings)
    : table_(table),
      strand_(std::move(settings.strand)),
      channelFactory_(std::move(settings.channelFactory)),
      remote_(std::move(settings.collaborators)),
      probeInterval_(settings.probeInterval),
      probeFloor_(settings.probeFloor),
      clock_(settings.clock ? *settings.clock : Concurrency::Clock::system()),
      sweepClock_(settings.sweepClock ? *settings.sweepClock : clock_) {}

// Creates a default record on first use. The tasks therefore look the bus up in the table first:
// asking for a handle already forgotten would bring its record back.
ReachabilityMonitor::BusState& ReachabilityMonitor::state(std::uint64_t handle) { return buses_[handle]; }

// Never creates a record, so const queries can ask about a bus that has none yet.
const ReachabilityMonitor::BusState* ReachabilityMonitor::stateIfAny(std::uint64_t handle) const {
  auto it = buses_.find(handle);
  return it == buses_.end() ? nullptr : &it->second;
}

// A started subscriber makes the bus busy even while onBus is still false.
bool ReachabilityMonitor::isIdle(const SharedBus& bus) { return !bus.onBus && !bus.hasStartedSubscriber(); }

// Age counts from the start of the last probe, not from its answer. With a floor of 5 s, a bus
// probed 3 s ago is skipped, and one probed 5 s ago or never is kicked. Listeners are reconciled
// for the whole table, whatever the floor says.
void ReachabilityMonitor::probePastFloor() {
  const std::uint64_t now = clock_.monotonicNanoseconds();
  const auto floor = static_cast<std::uint64_t>(detail::secondsToNanos(probeFloor_).count());
  for (const auto& bus : table_.remoteBuses()) {
    const auto& lastStart = state(bus->info.handle).lastProbeStart;
    if (!lastStart || now - *lastStart >= floor) kickProbe(*bus);
  }
  reconcileListeners();
}

void ReachabilityMonitor::probeIdleRemoteBuses() {
  for (const auto& bus : table_.remoteBuses()) kickProbe(*bus);
  reconcileListeners();
}

// Asked again after each wait of a probe, because the bus may meanwhile have left the table, gone
// on the bus or been given a new connection. The last two raise the probe generation, so the old
// number no longer matches.
SharedBusPtr ReachabilityMonitor::probedBus(std::uint64_t handle, std::int64_t generation) const {
  auto bus = table_.tableBus(handle);
  const BusState* s = stateIfAny(handle);
  if (!bus || !s || s->probeGeneration != generation || !isIdle(*bus)) return nullptr;
  return bus;
}

void ReachabilityMonitor::kickProbe(SharedBus& bus) {
  BusState& s = state(bus.info.handle);
  // A remote bus without a connection is never probed (and must not be re-kicked forever).
  if (bus.kind == BusKind::remote && isIdle(bus) && bus.remoteConnection) {
    // Comes before the check for a running probe, so the diagnosis starts even while a probe is
    // still waiting. It supplies the reason effectiveReachability gives while there is no network.
    if (!hasNetwork_) kickDirectLinkDiagnosis(bus);
    // A running probe is never replaced by a new kick.
    if (s.probeTask && !s.probeTask.isFinished()) return;
    const std::int64_t generation = ++s.probeGeneration;
    // The generation can move on while the task still runs, for instance when the bus goes on the
    // bus. The owner keeps the number of the stored task, so finishProbe can still tell whose task
    // it is clearing.
    s.probeOwner = generation;
    s.lastProbeStart = clock_.monotonicNanoseconds();
    std::weak_ptr<void> life = table_.lifetime();
    const std::uint64_t handle = bus.info.handle;
    const bool tcp = bus.remoteConnection->transport == CannelloniTransport::tcp;
    s.probeTask = Concurrency::Task::spawn(
        strand_, [life, self = this, handle, generation, tcp, strand = strand_]() -> asio::awaitable<void> {
          // With asio's default, the next co_await after a cancellation would throw and skip
          // finishProbe, leaving a finished task and an unanswered bus behind. With false, a
          // cancelled probe runs on to its common end.
          co_await asio::this_coro::throw_if_cancelled(false);
          // A later turn of the strand: the kick stores the task before the probe looks at it.
          co_await asio::post(strand, asio::use_awaitable);
          // Held until the probe ends, so self stays usable across the waits inside it.
          auto owner = life.lock();
          if (!owner) co_return;
          if (tcp)
            co_await self->probe(handle, generation);
          else
            co_await self->probeHost(handle, generation);
        });
    return;
  }
  // The bus cannot be probed now. Raising the generation discards a result still on its way. The
  // task stays stored until it reaches finishProbe, so no second probe starts beside it.
  ++s.probeGeneration;
  if (s.probeTask) s.probeTask.cancel();
}

// Say probe 4 runs and the bus goes on the bus, raising the generation to 5. When probe 4 ends,
// the owner is still 4, so its task is cleared, and a bus without an answer is kicked again. If a
// newer probe has taken over as owner, nothing is touched.
void ReachabilityMonitor::finishProbe(std::uint64_t handle, std::int64_t generation) {
  auto bus = table_.tableBus(handle);
  if (!bus) return;
  BusState& s = state(handle);
  if (s.probeOwner != generation) return;
  s.probeTask = {};
  if (!s.probeAnswered) kickProbe(*bus);
}

// Asks only whether the host answers, since a UDP peer accepts no connection that could be tried.
// Only a host that is down gives a firm verdict.
asio::awaitable<void> ReachabilityMonitor::probeHost(std::uint64_t handle, std::int64_t generation) {
  auto bus = table_.tableBus(handle);
  if (!bus) co_return;
  // The bus may have changed between the kick and this first turn. finishProbe still runs in that
  // case, to clear the task.
  if (state(handle).probeGeneration == generation && bus->remoteConnection && isIdle(*bus)) {
    auto hostProbe = remote_.hostProbe;
    const std::string host = bus->remoteConnection->host;
    const std::int64_t port = bus->remoteConnection->port;
    const PellixCannelloni::HostProbe::Result result = co_await hostProbe(host, port);
    if ((bus = probedBus(handle, generation))) {
      using Kind = PellixCannelloni::HostProbe::Result::Kind;
      BusState& s = state(handle);
      if (result.kind == Kind::down) {
        // Lets the next frame count as news again: trafficSeen returns early while heardPeer is
        // set.
        s.heardPeer = false;
        setReachability(RemoteReachability::unreachable(result.reason), *bus);
      } else {
        // A host that answers proves nothing about the cannelloni peer.
        setReachability(s.heardPeer ? RemoteReachability::reachable() : RemoteReachability::unknown(), *bus);
      }
    }
  }
  finishProbe(handle, generation);
}

// Opens a trial channel to learn whether the peer accepts a connection. Success means reachable, a
// denied local network means unknown, and any other failure means unreachable with a reason. Each
// path past the table lookup ends in finishProbe.
asio::awaitable<void> ReachabilityMonitor::probe(std::uint64_t handle, std::int64_t generation) {
  auto bus = table_.tableBus(handle);
  if (!bus) co_return;
  if (state(handle).probeGeneration != generation || !bus->remoteConnection || !isIdle(*bus)) {
    finishProbe(handle, generation);
    co_return;
  }
  // Copied because the bus may be given another connection during the waits below, and the reason
  // must name the host that was tried.
  const PellixCannelloni::CannelloniConfig connection = *bus->remoteConnection;
  const std::int64_t rate = table_.rateFor(bus->info.name);
  auto factory = channelFactory_;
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
  // C++ allows no co_await inside a catch handler, so the exception is kept here and sorted out
  // below, ahead of the route diagnosis that has to be awaited.
  std::exception_ptr failure;
  try {
    trial = co_await Concurrency::offload(std::move(trialOpen));
  } catch (...) {
    failure = std::current_exception();
  }
  if (trial) {
    // Closed before finishProbe, which may kick a new probe: two trial channels of one bus would
    // otherwise overlap.
    co_await detail::closeOffStrand(trial);
    if ((bus = probedBus(handle, generation))) setReachability(RemoteReachability::reachable(), *bus);
    finishProbe(handle, generation);
    co_return;
  }
  std::optional<CANCore::CANError> error;
  std::string reason;
  // The failure is always set here, because trialOpen throws rather than return null.
  // rethrow_exception must not be given an empty pointer.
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
  // This machine refused the access, which says nothing about the peer. The bus is therefore
  // recorded as answered but unknown, which keeps it visible while there is a network.
  if (error && *error == PellixCannelloni::CannelloniChannel::localNetworkDenied()) {
    if ((bus = probedBus(handle, generation))) setReachability(RemoteReachability::unknown(), *bus);
    finishProbe(handle, generation);
    co_return;
  }
  if (error && error->kind == CANCore::CANError::Kind::timedOut) reason = moduleFormat("No response from %@", connection.host);
  auto diagnose = remote_.routeDiagnosis;
  // A second wait, so the bus is looked up once more afterwards. A direct link without a gateway
  // replaces whatever reason the failed open gave.
  const PellixCannelloni::RouteDiagnosis::Finding finding = co_await diagnose(connection.host);
  if (finding.kind == PellixCannelloni::RouteDiagnosis::Finding::Kind::directLinkNoGateway)
    reason = directLinkReason(connection.host, finding.interface);
  if ((bus = probedBus(handle, generation))) setReachability(RemoteReachability::unreachable(reason), *bus);
  finishProbe(handle, generation);
}

std::string ReachabilityMonitor::directLinkReason(const std::string& host, const std::string& interface) {
  return moduleFormat(
      "%@ is on a direct link (%@) with no gateway — this machine won’t route it. Add a gateway (router) to the "
      "settings of %@.",
      host, interface, interface);
}

// Computed on each call and never stored, so the recorded answer survives a loss of network. A bus
// recorded as reachable stays so even without a network.
RemoteReachability ReachabilityMonitor::effectiveReachability(const SharedBus& bus) const {
  const BusState* s = stateIfAny(bus.info.handle);
  const RemoteReachability stored = s ? s->reachability : RemoteReachability::unknown();
  if (bus.kind == BusKind::remote && !hasNetwork_ && !stored.isReachable())
    return RemoteReachability::unreachable(s && s->directLinkReason ? *s->directLinkReason
                                                                    : moduleString("no network connection"));
  return stored;
}

// A remote bus stays hidden until its first answer. After that only unreachable hides it: a UDP
// bus whose host answers is unknown and yet visible.
bool ReachabilityMonitor::isVisible(const SharedBus& bus) const {
  if (bus.kind != BusKind::remote) return true;
  const BusState* s = stateIfAny(bus.info.handle);
  return s && s->probeAnswered && !effectiveReachability(bus).isUnreachable();
}

void ReachabilityMonitor::setReachability(RemoteReachability reachability, SharedBus& bus) {
  // Must be read before the record changes, or no difference could be seen. A first answer of
  // unreachable goes from hidden to hidden and announces nothing, while a first answer of unknown
  // makes the bus visible and is announced.
  const bool wasVisible = isVisible(bus);
  BusState& s = state(bus.info.handle);
  s.reachability = std::move(reachability);
  s.probeAnswered = true;
  if (bus.kind != BusKind::remote) return;
  const bool nowVisible = !effectiveReachability(bus).isUnreachable();
  if (nowVisible == wasVisible) return;
  table_.announceVisibility(bus.info, nowVisible);
}

void ReachabilityMonitor::wentOnBus(SharedBus& bus) {
  if (bus.kind != BusKind::remote) return;
  BusState& s = state(bus.info.handle);
  // Overtakes a running probe, whose result would describe the idle bus. The task is cancelled but
  // stays stored for finishProbe to clear.
  ++s.probeGeneration;
  if (s.probeTask) s.probeTask.cancel();
  // A TCP channel on the bus has its connection. A UDP channel opens without any peer, so that bus
  // waits for trafficSeen.
  if (bus.remoteConnection && bus.remoteConnection->transport == CannelloniTransport::tcp)
    setReachability(RemoteReachability::reachable(), bus);
}

void ReachabilityMonitor::trafficSeen(SharedBus& bus) {
  if (bus.kind != BusKind::remote) return;
  BusState& s = state(bus.info.handle);
  // Only the first traffic after heardPeer was cleared does any work; later frames return here.
  if (s.heardPeer) return;
  s.heardPeer = true;
  setReachability(RemoteReachability::reachable(), bus);
}

void ReachabilityMonitor::connectionReplaced(SharedBus& bus) {
  BusState& s = state(bus.info.handle);
  // The old probe may still be waiting, and this makes probedBus reject its result. Its
  // finishProbe leaves a newer probe alone, because that one has become the owner.
  ++s.probeGeneration;
  if (s.probeTask) s.probeTask.cancel();
  // Forgotten as well: the probe of the old connection must not hold off the new one's.
  s.probeTask = {};
  dropListener(bus);
  s.heardPeer = false;
  s.reachability = RemoteReachability::unknown();
}

// Only asks the tasks to end. The record and its listener stay until forget, and a bus without a
// record gets none.
void ReachabilityMonitor::stopTasks(std::uint64_t handle) {
  auto it = buses_.find(handle);
  if (it == buses_.end()) return;
  for (auto* task : {&it->second.probeTask, &it->second.directLinkTask})
    if (*task) task->cancel();
}

std::shared_ptr<PellixCannelloni::PeerListening> ReachabilityMonitor::forget(std::uint64_t handle) {
  // The listener must be taken before the record that holds it is erased. The caller then has to
  // stop it, for example through stopListener.
  auto listener = takeListener(handle);
  buses_.erase(handle);
  return listener;
}

// --- Idle-peer listeners ------------------------------------------------------------------------

void ReachabilityMonitor::reconcileListeners() {
  for (const auto& bus : table_.remoteBuses()) {
    // Whoever holds the bus's turn is moving it on or off the bus, and sees to its listener when
    // it is done: a listener started meanwhile would take the local port its channel opens on.
    if (bus->gate->isLocked()) continue;
    // Can be repeated on every sweep: startListening leaves an existing listener alone, and
    // dropListener does nothing where there is none.
    if (bus->remoteConnection && bus->remoteConnection->transport == CannelloniTransport::udp && isIdle(*bus))
      startListening(*bus);
    else
      dropListener(*bus);
  }
}

void ReachabilityMonitor::startListening(SharedBus& bus) {
  if (bus.kind != BusKind::remote || !bus.remoteConnection || bus.remoteConnection->transport != CannelloniTransport::udp ||
      !isIdle(bus) || stopped_)
    return;
  BusState& s = state(bus.info.handle);
  if (s.listener) return;
  auto makeListener = remote_.peerListener;
  // Without a factory, or when it yields nothing, the bus simply has no listener, and a later
  // reconcile tries again.
  auto listener = makeListener ? makeListener(*bus.remoteConnection) : nullptr;
  if (!listener) return;
  auto heard = listener->heard();
  s.listener = listener;
  // Ties the task to this listener. takeListener raises the number, so datagrams still queued from
  // a listener already taken are ignored.
  const std::int64_t generation = ++s.listenGeneration;
  const std::uint64_t handle = bus.info.handle;
  std::weak_ptr<void> life = table_.lifetime();
  s.listenTask = Concurrency::Task::spawn(
      strand_, [life, self = this, handle, generation, heard, strand = strand_]() -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::post(strand, asio::use_awaitable);
        if (heard) {
          for (;;) {
            auto datagram = co_await heard->nextAsync();
            if (!datagram) break;
            // The owner is locked for one datagram at a time, not across the wait for the next, so
            // a silent listener does not keep the table's owner alive.
            if (auto owner = life.lock()) self->peerHeard(handle, generation);
          }
        }
        if (auto owner = life.lock()) self->listenerEnded(handle, generation);
      });
  // Started last, when the record already holds the listener and its reading task is spawned.
  listener->start();
}

void ReachabilityMonitor::peerHeard(std::uint64_t handle, std::int64_t generation) {
  auto bus = table_.tableBus(handle);
  if (!bus) return;
  BusState& s = state(handle);
  if (s.listenGeneration != generation || !isIdle(*bus)) return;
  // Runs for each datagram, but setReachability announces only a change of visibility, so repeated
  // datagrams stay quiet.
  s.heardPeer = true;
  setReachability(RemoteReachability::reachable(), *bus);
}

void ReachabilityMonitor::listenerEnded(std::uint64_t handle, std::int64_t generation) {
  auto bus = table_.tableBus(handle);
  if (!bus) return;
  BusState& s = state(handle);
  // A listener that was taken also ends its stream's task. The raised generation keeps that late
  // end from clearing the listener that replaced it.
  if (s.listenGeneration != generation) return;
  // Ended by itself: it is not stopped again.
  s.listener = nullptr;
  s.listenTask = {};
}

void ReachabilityMonitor::expireHeardPeers() {
  for (const auto& bus : table_.remoteBuses()) {
    // The listeners come back through reconcileListeners, in the sweep that networkPathChanged
    // finishes with.
    dropListener(*bus);
    BusState& s = state(bus->info.handle);
    if (s.heardPeer) {
      s.heardPeer = false;
      // Stored directly: nothing is announced and the answer stays recorded.
      if (bus->remoteConnection && bus->remoteConnection->transport == CannelloniTransport::udp &&
          s.reachability.isReachable())
        s.reachability = RemoteReachability::unknown();
    }
  }
}

// Hands ownership to the caller, who must stop the listener: cancelling the task ends only the
// reading. The generation is raised first, so the old task can no longer change the record.
std::shared_ptr<PellixCannelloni::PeerListening> ReachabilityMonitor::takeListener(std::uint64_t handle) {
  auto it = buses_.find(handle);
  if (it == buses_.end() || !it->second.listener) return nullptr;
  BusState& s = it->second;
  ++s.listenGeneration;
  if (s.listenTask) s.listenTask.cancel();
  s.listenTask = {};
  return std::exchange(s.listener, nullptr);
}

void ReachabilityMonitor::dropListener(SharedBus& bus) {
  if (auto listener = takeListener(bus.info.handle)) {
    // Always a later turn of the strand, never inline.
    auto later = [](std::shared_ptr<PellixCannelloni::PeerListening> l, Concurrency::Strand strand) -> asio::awaitable<void> {
      co_await asio::post(strand, asio::use_awaitable);
      co_await stopListener(std::move(l));
    };
    // The listener and strand are passed as parameters because those are copied into the
    // coroutine's frame. Captures would live in the lambda, which is gone once this function
    // returns, before the coroutine resumes.
    asio::co_spawn(strand_, later(std::move(listener), strand_), asio::detached);
  }
}

// Taken by value, so the listener lives until its stop has finished.
asio::awaitable<void> ReachabilityMonitor::stopListener(std::shared_ptr<PellixCannelloni::PeerListening> listener) {
  if (listener) co_await listener->stop();
}

// --- Network path and direct links --------------------------------------------------------------

void ReachabilityMonitor::networkPathChanged(bool up) {
  // Done even when up has not changed: the path may now lead through another network, where a peer
  // heard earlier proves nothing.
  expireHeardPeers();
  if (up == hasNetwork_) {
    probeIdleRemoteBuses();
    return;
  }
  // Visibility depends on hasNetwork_, so it is noted before the flag changes. An answered bus of
  // unknown reachability is visible with a network; when the network goes, the second loop finds
  // it hidden and announces that.
  std::vector<std::pair<SharedBusPtr, bool>> before;
  for (const auto& bus : table_.remoteBuses()) before.emplace_back(bus, isVisible(*bus));
  if (up) {
    for (const auto& [bus, visible] : before) {
      BusState& s = state(bus->info.handle);
      if (!isIdle(*bus) || s.reachability.isReachable()) continue;
      // An answer from the time without a network no longer counts. The bus stays hidden, with
      // nothing announced, until a new probe answers. Busy and reachable buses keep theirs.
      s.probeAnswered = false;
      s.directLinkReason.reset();
      if (s.directLinkTask) s.directLinkTask.cancel();
    }
  }
  hasNetwork_ = up;
  for (const auto& [bus, wasVisible] : before) {
    const bool nowVisible = isVisible(*bus);
    if (nowVisible == wasVisible) continue;
    table_.announceVisibility(bus->info, nowVisible);
  }
  // Must follow the change of hasNetwork_, which decides whether kickProbe also starts a
  // direct-link diagnosis.
  probeIdleRemoteBuses();
}

void ReachabilityMonitor::kickDirectLinkDiagnosis(SharedBus& bus) {
  if (bus.kind != BusKind::remote || !isIdle(bus) || !bus.remoteConnection) return;
  BusState& s = state(bus.info.handle);
  // One diagnosis per bus at a time. The task clears itself when it ends, so a later kick can ask
  // again.
  if (s.directLinkTask) return;
  std::weak_ptr<void> life = table_.lifetime();
  const std::uint64_t handle = bus.info.handle;
  const std::string host = bus.remoteConnection->host;
  // The task receives its own handle, to see its cancellation and to recognise itself in the
  // record afterwards.
  s.directLinkTask = Concurrency::Task::spawn(
      strand_, [life, self = this, handle, host, strand = strand_](Concurrency::Task task) -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::post(strand, asio::use_awaitable);
        if (auto owner = life.lock()) co_await self->runDirectLinkDiagnosis(handle, host, task);
      });
}

asio::awaitable<void> ReachabilityMonitor::runDirectLinkDiagnosis(std::uint64_t handle, std::string host,
                                                                  Concurrency::Task task) {
  if (!task.isCancelled()) {
    auto diagnose = remote_.routeDiagnosis;
    const PellixCannelloni::RouteDiagnosis::Finding finding = co_await diagnose(host);
    auto bus = table_.tableBus(handle);
    // The finding is used only if it still applies: the network may have returned, the bus gone on
    // the bus or its host changed during the wait.
    if (bus && !task.isCancelled() && !hasNetwork_ && isIdle(*bus) && bus->remoteConnection &&
        bus->remoteConnection->host == host) {
      BusState& s = state(handle);
      if (finding.kind == PellixCannelloni::RouteDiagnosis::Finding::Kind::directLinkNoGateway)
        s.directLinkReason = directLinkReason(host, finding.interface);
      else
        s.directLinkReason.reset();
    }
  }
  // Only the task itself is forgotten, never a newer diagnosis of the same bus.
  if (table_.tableBus(handle)) {
    auto it = buses_.find(handle);
    if (it != buses_.end() && it->second.directLinkTask == task) it->second.directLinkTask = {};
  }
}

void ReachabilityMonitor::clearDirectLink(std::uint64_t handle) {
  BusState& s = state(handle);
  s.directLinkReason.reset();
  if (s.directLinkTask) s.directLinkTask.cancel();
  // Forgotten at once, so a diagnosis of the new host can start without waiting for the old one to
  // end.
  s.directLinkTask = {};
}

// --- Background tasks ---------------------------------------------------------------------------

void ReachabilityMonitor::start() {
  std::weak_ptr<void> life = table_.lifetime();
  const auto interval = detail::secondsToNanos(probeInterval_);
  // The loop reaches the clock through its own pointer, because self may be used only while the
  // owner is locked, and the sleep holds no lock.
  Concurrency::Clock* sweepClock = &sweepClock_;
  probeSweep_ = Concurrency::Task::spawn(
      strand_, [life, self = this, interval, sweepClock, strand = strand_](Concurrency::Task task) -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::post(strand, asio::use_awaitable);
        for (;;) {
          if (task.isCancelled()) co_return;
          // The first sweep runs at once, the next after each interval: with the default of 30 s,
          // at about 0, 30 and 60 s.
          if (auto owner = life.lock()) self->probeIdleRemoteBuses();
          if (!co_await sweepClock->sleepFor(interval)) co_return;
        }
      });
  auto makePaths = remote_.networkPaths;
  // Without a path stream there is no watch, and hasNetwork_ keeps its initial true.
  pathStream_ = makePaths ? makePaths() : nullptr;
  if (auto paths = pathStream_) {
    pathWatch_ = Concurrency::Task::spawn(strand_, [life, self = this, paths, strand = strand_]() -> asio::awaitable<void> {
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await asio::post(strand, asio::use_awaitable);
      for (;;) {
        auto up = co_await paths->nextAsync();
        // Tests for the end of the stream, not for a lost network: that arrives as a false value
        // and is passed on below.
        if (!up) co_return;
        if (auto owner = life.lock()) self->networkPathChanged(*up);
      }
    });
  }
}

void ReachabilityMonitor::stop() {
  // Set first, so startListening refuses from here on. Probes, diagnoses and listeners already
  // running are not ended here but per bus, through stopTasks and forget.
  stopped_ = true;
  for (auto* task : {&probeSweep_, &pathWatch_}) {
    if (*task) task->cancel();
    *task = {};
  }
  if (pathStream_) pathStream_->cancel();
  pathStream_.reset();
}

}  // namespace PellixBroker
