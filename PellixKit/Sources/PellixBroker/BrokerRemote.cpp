// Remote buses (add, change, remove, list), the end of a channel's stream and reconnection with
// doubling delays. Reconnection serves every kind of bus.

#include <algorithm>

#include "CANCore/CANChannel.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerInternal.h"
#include "PellixBroker/ModuleText.h"
#include "PellixCannelloni/CannelloniLinkLoss.h"

namespace PellixBroker {

using CANCore::CANError;
using detail::onStrand;
using Message = PellixProtocol::PellixMessage;

// --- Public entry points ------------------------------------------------------------------------

asio::awaitable<std::optional<CANCore::CANDeviceInfo>> Broker::addRemoteBus(RemoteBusConfig config) {
  return onStrand<std::optional<CANCore::CANDeviceInfo>>(
      strand_, [self = shared_from_this(), config = std::move(config)]() -> asio::awaitable<std::optional<CANCore::CANDeviceInfo>> {
        // Throws for a configuration that cannot be a bus; an empty result instead means that the
        // broker is stopped or no free name was found.
        checkRemoteBus(config);
        auto info = self->createRemoteBus(config);
        if (info) self->reportRemoteBuses();
        co_return info;
      });
}

asio::awaitable<bool> Broker::updateRemoteBus(std::string name, RemoteBusConfig config) {
  return onStrand<bool>(strand_, [self = shared_from_this(), name = std::move(name), config = std::move(config)]() -> asio::awaitable<bool> {
    // The update waits several times while it holds the bus's turn. Without this, a cancellation
    // could throw out of one of those waits and leave the bus half changed.
    co_await asio::this_coro::throw_if_cancelled(false);
    checkRemoteBus(config);
    co_return co_await self->reconfigureRemoteBus(name, config);
  });
}

asio::awaitable<bool> Broker::removeRemoteBus(std::string name) {
  return onStrand<bool>(strand_, [self = shared_from_this(), name = std::move(name)]() -> asio::awaitable<bool> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await self->deleteRemoteBus(name);
  });
}

asio::awaitable<std::vector<std::string>> Broker::remoteBusNames() {
  return onStrand<std::vector<std::string>>(strand_, [self = shared_from_this()]() -> asio::awaitable<std::vector<std::string>> {
    co_return self->listRemoteBusNames();
  });
}

asio::awaitable<std::vector<RemoteBusConfig>> Broker::remoteBusConfigs() {
  return onStrand<std::vector<RemoteBusConfig>>(strand_, [self = shared_from_this()]() -> asio::awaitable<std::vector<RemoteBusConfig>> {
    co_return self->listRemoteBusConfigs();
  });
}

asio::awaitable<std::vector<Broker::SetAsideRemoteBus>> Broker::setAsideRemoteBuses() {
  return onStrand<std::vector<SetAsideRemoteBus>>(strand_, [self = shared_from_this()]() -> asio::awaitable<std::vector<SetAsideRemoteBus>> {
    co_return self->setAside_;
  });
}

asio::awaitable<bool> Broker::replaceSetAsideRemoteBus(SetAsideRemoteBus entry, RemoteBusConfig config) {
  return onStrand<bool>(strand_, [self = shared_from_this(), entry = std::move(entry), config = std::move(config)]() -> asio::awaitable<bool> {
    RemoteBusConfig wanted = config;
    // An empty name means that the entry keeps the one it was stored with, and the check below
    // then applies to that name.
    if (wanted.name.empty()) wanted.name = entry.config.name;
    checkRemoteBus(wanted);
    auto found = self->findSetAside(entry);
    if (found == self->setAside_.end()) co_return false;
    // The entry is erased only after the new bus exists, so a refused or throwing creation leaves
    // it set aside. Nothing waits in between, which keeps the iterator valid.
    if (!self->createRemoteBus(wanted)) co_return false;
    self->setAside_.erase(found);
    self->reportRemoteBuses();
    co_return true;
  });
}

asio::awaitable<bool> Broker::dropSetAsideRemoteBus(SetAsideRemoteBus entry) {
  return onStrand<bool>(strand_, [self = shared_from_this(), entry = std::move(entry)]() -> asio::awaitable<bool> {
    auto found = self->findSetAside(entry);
    if (found == self->setAside_.end()) co_return false;
    self->setAside_.erase(found);
    self->reportRemoteBuses();
    co_return true;
  });
}

// --- Remote-bus table ---------------------------------------------------------------------------

ChannelMaker Broker::remoteChannelMaker(const PellixCannelloni::CannelloniConfig& connection) const {
  // The factory and the connection are copied into the maker, which therefore does not refer to
  // the broker. A changed connection needs a new maker, as reconfigureRemoteBus shows.
  auto factory = remoteChannelFactory_;
  return [factory, connection] { return factory(connection, 30.0); };
}

std::optional<CANCore::CANDeviceInfo> Broker::createRemoteBus(const RemoteBusConfig& config) {
  if (stopped_) return std::nullopt;
  const auto name = table_.freeName(config.name, "remote");
  if (!name) return std::nullopt;
  // The index is advanced only after the table has accepted the bus, so a refused one uses up no
  // handle number.
  const auto info = detail::softwareBusInfo(*name, std::string(remoteBusModel), remoteHandleBase | nextRemoteIndex_);
  auto bus = std::make_shared<SharedBus>(info, BusKind::remote, config.connection, remoteChannelMaker(config.connection),
                                         clock_.wallSeconds());
  table_.insert(bus);  // throws the refusal of a bus the lists cannot carry
  ++nextRemoteIndex_;
  // Probe and listener find the bus again by its handle, so it has to be in the table before they
  // start.
  reachability_.kickProbe(*bus);
  reachability_.startListening(*bus);
  return info;
}

void Broker::checkRemoteBus(const RemoteBusConfig& config) {
  if (auto problem = remoteBusProblem(config)) throw CANCore::CANException(CANError::notSupported(*problem));
}

void Broker::restoreRemoteBus(const StoredRemoteBus& entry) {
  // A stored entry that cannot be a bus (an edited settings file, a long paste) is kept aside
  // as it was stored, with the reason, for the host to show, and stays in the stored list.
  std::optional<std::string> reason = entry.unreadable;
  // The first reason found wins: an unreadable entry is not examined further, and only one without
  // a problem is tried as a bus.
  if (!reason) reason = remoteBusProblem(entry.config);
  if (!reason) {
    try {
      if (!createRemoteBus(entry.config)) reason = moduleFormat("a bus named %@ already exists", entry.config.name);
    } catch (const CANCore::CANException& e) {
      reason = e.error().description();  // the lists cannot carry it
    }
  }
  if (reason) setAside_.push_back({entry.config, std::move(*reason), entry.stored});
}

// Compares whole entries by value, so an entry that has been replaced or dropped meanwhile is not
// found and the caller answers false.
std::vector<SetAsideRemoteBus>::iterator Broker::findSetAside(const SetAsideRemoteBus& entry) {
  return std::find(setAside_.begin(), setAside_.end(), entry);
}

// Hands over the complete list, not a change: live buses first, then the entries set aside in
// their stored form, so that a host saving the list does not lose them.
void Broker::reportRemoteBuses() {
  if (!onRemoteBusesChange_) return;
  std::vector<StoredRemoteBus> list;
  for (auto& config : listRemoteBusConfigs()) list.emplace_back(std::move(config));
  for (const auto& entry : setAside_) list.emplace_back(entry.config, entry.stored);
  onRemoteBusesChange_(list);
}

// Checks are made twice, once to refuse early and once after waiting for the turn, because other
// operations may have run in between. True means that the new settings are in place, not that a
// channel opened with them.
asio::awaitable<bool> Broker::reconfigureRemoteBus(std::string name, RemoteBusConfig config) {
  auto bus = table_.findNamed(name, {BusKind::remote});
  if (!bus) co_return false;
  const std::string newName = config.name.empty() ? name : config.name;
  // Looks among buses of every kind, since a name may be used once only; finding the bus itself is
  // no conflict.
  if (auto other = table_.findNamed(newName); other && other != bus) co_return false;
  table_.checkReconfigure(*bus, newName, config.connection);

  // Everything that moves the bus waits its turn; an update queued behind a removal or a rename
  // finds no bus of that name then.
  const std::vector<BusKind> kinds{BusKind::remote};
  auto turn = co_await takeTurn(name, kinds);
  if (!turn) co_return false;
  // The name may belong to a different bus object after the wait, so the one the turn was granted
  // for is used from here on.
  bus = turn.bus();
  if (auto other = table_.findNamed(newName); other && other != bus) co_return false;
  // What watchers were told is read only now: an open that ran while this update waited may
  // have shown or hidden the bus.
  const bool wasVisible = visibleToWatchers(*bus);
  const bool renamed = newName != name;
  // Copied before the table changes the bus, because watchers must be told of the departure under
  // the old name.
  const CANCore::CANDeviceInfo oldInfo = bus->info;
  // A new port alone keeps the direct-link finding, which depends on the host.
  const bool newHost = !bus->remoteConnection || bus->remoteConnection->host != config.connection.host;
  // Counted again, against the room as it is now: another addition may have taken it meanwhile.
  table_.reconfigure(*bus, newName, config.connection);
  bus->makeChannel = remoteChannelMaker(config.connection);
  // A new host makes the old host's direct-link finding meaningless.
  if (newHost) reachability_.clearDirectLink(bus->info.handle);
  if (renamed) {
    // The mode is stored under the bus name and has to move along with it. Listeners to mode
    // changes hear the old name return to normal before the new name takes over the mode.
    if (auto it = deviceModes_.find(name); it != deviceModes_.end()) {
      const CANCore::CANMode moved = it->second;
      deviceModes_.erase(it);
      deviceModes_[newName] = moved;
      if (onModeChange_) {
        onModeChange_(name, CANCore::CANMode::normal);
        onModeChange_(newName, moved);
      }
    }
  }
  // A pending retry belongs to the old connection; the reconcile below decides anew whether the
  // bus should be open.
  bus->cancelReconnect();
  reachability_.connectionReplaced(*bus);
  // The channel made for the old connection has to go first. Reconciling then works with the new
  // maker, provided the bus was not removed during the wait.
  if (bus->onBus) co_await takeOffBus(turn);
  if (isCurrent(bus)) co_await reconcileLocked(turn);
  endTurn(turn);
  // Removed while the update waited: the removal has told everyone; the update did not happen.
  if (!isCurrent(bus)) co_return false;

  const bool visibleNow = visibleToWatchers(*bus);
  // To watchers a rename is a departure followed by an arrival: a visible "lab" renamed to "bench"
  // gives lab gone, then bench present. With an unchanged name, only a bus that was hidden and is
  // now visible is announced.
  if (wasVisible && renamed) announceDevice(oldInfo, false);
  if (visibleNow && (!wasVisible || renamed))
    announceDevice(bus->info, true);
  reportRemoteBuses();
  reachability_.kickProbe(*bus);
  co_return true;
}

asio::awaitable<bool> Broker::deleteRemoteBus(std::string name) {
  auto bus = table_.findNamed(name, {BusKind::remote});
  if (!bus) co_return false;
  // Read before the bus is retired, so that only a bus watchers knew about is announced as gone.
  const bool wasVisible = visibleToWatchers(*bus);
  // The bus leaves the table and watchers are told first; the teardown runs afterwards, as for
  // every other removal.
  retireBus(bus);
  if (wasVisible) announceDevice(bus->info, false);
  reportRemoteBuses();
  co_return true;
}

std::vector<RemoteBusConfig> Broker::listRemoteBusConfigs() const {
  std::vector<RemoteBusConfig> list;
  for (const auto& bus : table_.ofKind(BusKind::remote))
    if (bus->remoteConnection) list.emplace_back(bus->info.name, *bus->remoteConnection);
  return list;
}

// Also names remote buses without a connection, which listRemoteBusConfigs leaves out, so the two
// lists can differ in length.
std::vector<std::string> Broker::listRemoteBusNames() const {
  std::vector<std::string> names;
  for (const auto& bus : table_.ofKind(BusKind::remote)) names.push_back(bus->info.name);
  return names;
}

// --- Stream end and reconnection ----------------------------------------------------------------

asio::awaitable<void> Broker::busChannelEnded(std::uint64_t handle, std::shared_ptr<CANCore::CANChannel> channel) {
  // Entered with the channel whose stream ended. The bus is taken off, the loss is recorded and
  // announced, and reconnection starts only if someone still wants the bus open.
  auto bus = findBus(handle);
  if (!bus) co_return;
  auto turn = co_await takeTurn(bus);
  // Only the channel that ended counts: a newer channel of the same bus is left alone.
  if (!turn || !bus->onBus || bus->channel != channel) co_return;
  std::optional<PellixCannelloni::CannelloniLinkLoss> loss;
  // A channel that does not report link losses leaves this empty. Then there is no notice and no
  // loss record, but the bus is still announced as off and may reconnect.
  if (auto* reporting = dynamic_cast<PellixCannelloni::LinkLossReporting*>(channel.get())) loss = reporting->linkLoss();
  co_await takeOffBus(turn, OffBusCause::streamEnded);

  std::optional<std::string> notice;
  if (loss && bus->remoteConnection) {
    const std::string reason = loss->description();
    notice = moduleFormat("Lost the connection to %@ (%@) — reconnecting", bus->remoteConnection->hostWithPort(), reason);
    PellixProtocol::LinkLossRecord record;
    // Counts the losses of this bus over time: the first gives 1, and each later one adds to the
    // previous record.
    record.count = bus->linkLossRecord ? bus->linkLossRecord->count + 1 : 1;
    record.lastAt = clock_.wallSeconds();
    record.lastReason = reason;
    bus->linkLossRecord = record;
  }
  bus->linkLostAt = clock_.monotonicNanoseconds();
  writeLog(bus->info.name + " link lost: " + (loss ? loss->description() : std::string("no reason given")));
  announce(CANCore::CANBusState::busOff, *bus, notice);
  if (wantedOpen(*bus)) startReconnecting(bus);
}

// Reaches the bus's subscribers as a status event of kind error, even for the return to active;
// the bus state tells the two apart.
void Broker::announce(CANCore::CANBusState state, SharedBus& bus, std::optional<std::string> notice) {
  CANCore::CANStatusEvent status;
  status.kind = CANCore::CANStatusEvent::Kind::error;
  status.busState = state;
  status.notice = std::move(notice);
  fanOut(bus, stamp(CANCore::CANEvent{status}, bus.info.handle));
}

void Broker::startReconnecting(const SharedBusPtr& bus) {
  if (bus->scanInProgress) return;  // the scan's restore reconciles the bus
  // One retry loop per bus. A second loss during a running loop joins it and does not reset its
  // delay.
  if (bus->reconnectTask && !bus->reconnectTask.isFinished()) return;
  std::weak_ptr<Broker> weak = weak_from_this();
  const std::uint64_t handle = bus->info.handle;
  const double base = baseReconnectDelay_;
  const double limit = maxReconnectDelay_;
  Concurrency::Clock* clock = &clock_;
  bus->reconnectTask = Concurrency::Task::spawn(strand_, [weak, handle, base, limit, clock](Concurrency::Task self) -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    // The first delay is the base itself; the limit applies only from the second one on. With base
    // 1 s and limit 8 s the waits are 1, 2, 4, 8, 8 and so on.
    double delay = std::max(0.0, base);
    if (!co_await clock->sleepFor(detail::secondsToNanos(delay))) co_return;
    for (;;) {
      if (self.isCancelled()) co_return;
      // Stays true if the broker is gone, which ends the loop.
      bool finished = true;
      if (auto broker = weak.lock()) finished = co_await broker->attemptReconnect(handle, self);
      if (finished) co_return;
      delay = std::min(delay * 2, std::max(0.0, limit));
      if (!co_await clock->sleepFor(detail::secondsToNanos(delay))) co_return;
    }
  });
}

// True tells the loop to stop, whether by success, cancellation, a lost bus or a permanent
// refusal; only false asks for another try after a longer delay.
asio::awaitable<bool> Broker::attemptReconnect(std::uint64_t handle, Concurrency::Task task) {
  auto bus = findBus(handle);
  if (!bus) co_return true;
  if (task.isCancelled()) co_return true;  // cancelled or superseded
  if (!wantedOpen(*bus)) {
    bus->cancelReconnect();
    co_return true;
  }
  auto error = co_await reconcile(bus);
  // Checked again after the wait: the bus may have been removed, or this task cancelled, while the
  // open ran, and its outcome must not be written then.
  if (!isCurrent(bus) || task.isCancelled()) co_return true;
  if (error) {
    bus->lastError = error->description();
    if (detail::isPermanent(*error)) {
      // The device refused the bus, the rate or the mode: retrying cannot change that.
      if (bus->reconnectTask == task) bus->reconnectTask = {};
      co_return true;
    }
    co_return false;
  }
  // The handle is cleared only if it is still this task, so a newer retry loop is not forgotten by
  // mistake.
  if (bus->reconnectTask == task) bus->reconnectTask = {};
  linkRestored(*bus);
  co_return true;
}

void Broker::linkRestored(SharedBus& bus) {
  bus.lastError.reset();
  if (bus.linkLostAt) {
    const std::uint64_t now = clock_.monotonicNanoseconds();
    // Whole milliseconds are logged, cut off and not rounded: 2,345,678,901 ns gives 2345 ms. The
    // comparison keeps the unsigned difference from wrapping round.
    const std::uint64_t elapsed = now >= *bus.linkLostAt ? now - *bus.linkLostAt : 0;
    bus.linkLostAt.reset();
    writeLog(bus.info.name + " link restored after " + std::to_string(elapsed / 1000000) + " ms");
  }
  // Announced even when no loss time was recorded; only the log line depends on that.
  announce(CANCore::CANBusState::active, bus, std::nullopt);
}

}  // namespace PellixBroker
