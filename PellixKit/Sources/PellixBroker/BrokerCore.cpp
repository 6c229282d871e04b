// The broker's construction, start and stop, the device monitor, bus removal and virtual buses.

#include <syslog.h>

#include <random>

#include <asio/post.hpp>

#include "CANCore/CANChannel.h"
#include "Concurrency/AsyncStream.h"
#include "Concurrency/RunHere.h"
#include "Concurrency/Runtime.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerInternal.h"
#include "PellixBroker/ModuleText.h"

namespace PellixBroker {

using detail::onStrand;

namespace {

// Two draws from the random device are joined into one 64-bit seed, as each gives 32 bits. The
// range starts at 1, so 0 is not a possible session ID.
std::uint64_t randomSessionID() {
  std::random_device device;
  std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
  std::uniform_int_distribution<std::uint64_t> distribution(1, UINT64_MAX);
  return distribution(generator);
}

// openlog may keep the pointer it is given instead of copying the text; a string literal lives as
// long as the program. The "%s" format makes a percent sign in a bus name print as it stands.
void syslogLine(const std::string& line) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("com.larkmoor.Pellix", LOG_PID, LOG_USER); });
  syslog(LOG_NOTICE, "%s", line.c_str());
}

}  // namespace

// Names come in the order of `clients`, and two clients with the same name both appear.
std::vector<std::string> Broker::BusInfo::clientNames() const {
  std::vector<std::string> names;
  for (const auto& client : clients) names.push_back(client.name);
  return names;
}

// The broker has to be owned by a shared_ptr, because its operations call shared_from_this(); the
// passkey argument is how make_shared gets at the constructor. Nothing runs until start().
std::shared_ptr<Broker> Broker::make(BrokerConfiguration configuration, Concurrency::Executor executor) {
  return std::make_shared<Broker>(Passkey{}, std::move(configuration), std::move(executor));
}

std::shared_ptr<Broker> Broker::make(BrokerConfiguration configuration) {
  return make(std::move(configuration), Concurrency::Runtime::shared().executor());
}

// Members are initialised in the order the class declares them, not the order written here.
// reachability_ is given strand_, remoteChannelFactory_ and the address of clock_, so those must
// be declared before it. A null clock means the system clock, and a null sweep clock means the
// broker's own. Each callable is tested for emptiness before it is moved from.
Broker::Broker(Passkey, BrokerConfiguration c, Concurrency::Executor executor)
    : sessionID(randomSessionID()),
      sessionStart((c.clock ? *c.clock : Concurrency::Clock::system()).wallSeconds()),
      strand_(Concurrency::runHereStrand(executor)),
      channelFactory_(c.channelFactory ? std::move(c.channelFactory) : BrokerDefaults::channelFactory()),
      remoteChannelFactory_(c.remoteChannelFactory ? std::move(c.remoteChannelFactory)
                                                   : BrokerDefaults::remoteChannelFactory()),
      monitorFactory_(c.monitorFactory ? std::move(c.monitorFactory) : BrokerDefaults::monitorFactory()),
      initialVirtualBuses_(std::move(c.virtualBuses)),
      initialRemoteBuses_(std::move(c.remoteBuses)),
      onRemoteBusesChange_(std::move(c.onRemoteBusesChange)),
      baseReconnectDelay_(c.baseReconnectDelay),
      maxReconnectDelay_(c.maxReconnectDelay),
      deviceBitsPerSecond_(std::move(c.deviceBitsPerSecond)),
      onBitrateChange_(std::move(c.onBitrateChange)),
      deviceModes_(std::move(c.deviceModes)),
      onModeChange_(std::move(c.onModeChange)),
      autoMonitorPhysical_(c.autoMonitorPhysical),
      log_(c.log ? std::move(c.log) : std::function<void(const std::string&)>(syslogLine)),
      clock_(c.clock ? *c.clock : Concurrency::Clock::system()),
      normalizer_(CANCore::CANTimestampMode::anchored, 10.0, [clock = &clock_] { return clock->monotonicNanoseconds(); }),
      reachability_(reachabilityTable_, ReachabilityMonitor::Settings{strand_, remoteChannelFactory_, c.remote.withDefaults(),
                                                                      c.probeInterval, c.probeFloor, &clock_,
                                                                      c.sweepClock ? c.sweepClock : &clock_}) {
  // The first reading fixes the origin: shared timestamps count from the broker's construction.
  normalizer_.normalize(std::nullopt, "", clock_.monotonicNanoseconds());
}

Broker::~Broker() = default;

// The task is detached: nobody waits for it, and an exception that leaves it is discarded. Callers
// that need the outcome use then().
void Broker::spawn(asio::awaitable<void> operation) {
  // Always a later turn of the strand, never inline: a task started by an operation runs only
  // after that operation's own synchronous steps (a removal's broadcast before its teardown).
  auto later = [](asio::awaitable<void> op, Concurrency::Strand strand) -> asio::awaitable<void> {
    co_await asio::post(strand, asio::use_awaitable);
    co_await std::move(op);
  };
  asio::co_spawn(strand_, later(std::move(operation), strand_), asio::detached);
}

// The callback runs on the strand after the operation has ended, with a null pointer for success
// or the exception that ended it. An empty callback is allowed, and the failure is then swallowed.
void Broker::then(asio::awaitable<void> operation, std::function<void(std::exception_ptr)> done) {
  auto body = [](asio::awaitable<void> op, std::function<void(std::exception_ptr)> callback) -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await std::move(op);
    } catch (...) {
      failure = std::current_exception();
    }
    if (callback) callback(failure);
  };
  spawn(body(std::move(operation), std::move(done)));
}

// --- Public entry points: hop onto the strand ---------------------------------------------------

asio::awaitable<void> Broker::start() {
  // Cancellation is kept from throwing here and in stop(), as both set their flag first and
  // suspend later. Unwinding in between would leave a broker marked as started or stopped with
  // half the work undone.
  return onStrand<void>(strand_, [self = shared_from_this()]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await self->startBroker();
  });
}

asio::awaitable<void> Broker::stop() {
  return onStrand<void>(strand_, [self = shared_from_this()]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await self->stopBroker();
  });
}

// An empty result means that the broker has stopped or no name is free. A bus the table refuses to
// carry comes out as an exception instead, so callers have two kinds of refusal to handle.
asio::awaitable<std::optional<CANCore::CANDeviceInfo>> Broker::addVirtualBus(std::string name) {
  return onStrand<std::optional<CANCore::CANDeviceInfo>>(
      strand_, [self = shared_from_this(), name = std::move(name)]() -> asio::awaitable<std::optional<CANCore::CANDeviceInfo>> {
        co_return self->createVirtualBus(name);
      });
}

// False means that no virtual bus has that name. After true the bus can no longer be found, but
// its subscribers are told and cut off in a later strand turn.
asio::awaitable<bool> Broker::removeVirtualBus(std::string name) {
  return onStrand<bool>(strand_, [self = shared_from_this(), name = std::move(name)]() -> asio::awaitable<bool> {
    co_return self->deleteVirtualBus(name);
  });
}

asio::awaitable<std::vector<std::string>> Broker::virtualBusNames() {
  return onStrand<std::vector<std::string>>(strand_, [self = shared_from_this()]() -> asio::awaitable<std::vector<std::string>> {
    co_return self->listVirtualBusNames();
  });
}

// --- Lifecycle ----------------------------------------------------------------------------------

asio::awaitable<void> Broker::startBroker() {
  // A second start does nothing, and a stopped broker cannot be started again. The flag is set
  // before the first suspension, so a start that arrives while the monitor is still starting is
  // turned away too.
  if (started_ || stopped_) co_return;
  started_ = true;
  // Virtual buses go in before the stored remote ones, so on a clash the virtual bus has the name
  // first.
  for (const auto& name : initialVirtualBuses_) {
    try {
      createVirtualBus(name);
    } catch (const CANCore::CANException&) {
      // A bus the lists cannot carry any more is skipped, as a taken name is.
    }
  }
  for (const auto& entry : initialRemoteBuses_) restoreRemoteBus(entry);
  // One report once every initial remote bus is in: a report after each one would hand the
  // host a list without the buses not added yet.
  if (!initialRemoteBuses_.empty()) reportRemoteBuses();

  auto monitor = monitorFactory_();
  monitor_ = monitor;
  if (monitor) {
    // The stream is taken and its reader spawned before the monitor starts, so adapters found
    // during the start already have a reader waiting.
    auto stream = monitor->events();
    // The reader holds a weak pointer, since a strong one would keep the broker alive for as long
    // as the stream runs. Once the broker is gone, events are read and thrown away until the
    // stream ends.
    std::weak_ptr<Broker> weak = weak_from_this();
    monitorTask_ = Concurrency::Task::spawn(strand_, [weak, stream]() -> asio::awaitable<void> {
      co_await asio::this_coro::throw_if_cancelled(false);
      for (;;) {
        auto event = co_await stream->nextAsync();
        if (!event) break;
        auto broker = weak.lock();
        if (!broker) continue;
        if (event->kind == CANCore::CANDeviceEvent::Kind::connected)
          broker->deviceArrived(event->device);
        else
          broker->deviceLeft(event->device);
      }
    });
    // Starting a driver monitor may enumerate devices: keep it off the strand.
    auto call = [monitor] { monitor->start(); };
    co_await Concurrency::offload(std::move(call));
    if (stopped_) {
      // A stop came while the monitor was starting: its stop may have run before the start
      // finished, so the monitor is stopped once more, and nothing else starts.
      auto again = [monitor] { monitor->stop(); };
      co_await Concurrency::offload(std::move(again));
      co_return;
    }
  }
  // Covers a broker without a monitor as well; a stopped broker must not begin its reachability
  // sweep.
  if (stopped_) co_return;
  reachability_.start();
}

asio::awaitable<void> Broker::stopBroker() {
  // The flag is set before anything suspends. From then on deviceArrived and createVirtualBus add
  // no bus and isCurrent is false for every bus, so operations that resume during the shutdown
  // give up.
  if (stopped_) co_return;
  stopped_ = true;
  reachability_.stop();
  if (monitor_) {
    auto monitor = monitor_;
    auto call = [monitor] { monitor->stop(); };
    co_await Concurrency::offload(std::move(call));
  }
  // The monitor is stopped first, off the strand, and its reader is cancelled afterwards.
  if (monitorTask_) monitorTask_.cancel();
  monitorTask_ = {};
  // Every bus leaves the table at once, so nothing finds it any more and an open still in
  // flight closes the channel it gets.
  const std::vector<SharedBusPtr> all = table_.clear();
  // Two passes on purpose: each bus has its tasks cancelled before the first close is awaited. In
  // a single loop the later buses would go on receiving and reconnecting while the earlier ones
  // close.
  for (const auto& bus : all) stopBusTasks(*bus);
  for (const auto& bus : all) co_await closeBus(bus);
}

// --- Device monitor -----------------------------------------------------------------------------

void Broker::deviceArrived(const CANCore::CANDeviceInfo& info) {
  if (stopped_) return;
  // An adapter reported twice under one handle keeps its bus and its subscribers. The watchers are
  // told again all the same.
  if (!table_.contains(info.handle)) {
    auto factory = channelFactory_;
    // The maker holds its own copies of the factory and the device info, so the bus can open a
    // fresh channel whenever it needs one, without reaching back into the broker.
    auto bus = std::make_shared<SharedBus>(info, BusKind::physical, std::nullopt, [factory, info] { return factory(info); },
                                           clock_.wallSeconds());
    bus->autoMonitorEnabled = autoMonitorPhysical_;
    table_.insert(bus);  // an adapter is never refused
    // spawn defers the open to a later turn, so watchers hear of the adapter below before any
    // opening begins.
    spawn([](std::shared_ptr<Broker> self, SharedBusPtr b) -> asio::awaitable<void> {
      co_await self->startAutoMonitor(std::move(b));
    }(shared_from_this(), bus));
  }
  announceDevice(info, true);
}

// Virtual buses are not the monitor's to remove, so a report that hits one is ignored, as is one
// for an unknown handle. retireBus defers the teardown, so watchers get the disconnect before the
// subscribers are cut off.
void Broker::deviceLeft(const CANCore::CANDeviceInfo& info) {
  auto bus = findBus(info.handle);
  if (!bus || bus->kind == BusKind::virtualBus) return;
  retireBus(bus);
  announceDevice(bus->info, false);
}

// Opens a newly arrived adapter for monitoring and learns from a refusal. The turn is held to the
// end, so a client's start cannot slip in between the first try and the second.
asio::awaitable<void> Broker::startAutoMonitor(SharedBusPtr bus) {
  auto turn = co_await takeTurn(bus);
  if (!turn) co_return;
  // What is learnt is what the open tried: a setting may change once the open has begun (a
  // refused change's undo, from the record of an adapter that left before this one arrived).
  std::optional<OpenRequest> tried;
  auto error = co_await reconcileLocked(turn, &tried);
  if (!error || !tried) co_return;
  using Kind = CANCore::CANError::Kind;
  // A refused mode is taken to mean that the adapter cannot listen only. That is noted on the bus
  // and one more reconcile follows in the same turn; its result is not looked at, so there is no
  // further retry.
  if (error->kind == Kind::modeNotSupported || error->kind == Kind::notSupported) {
    // The bus may have been removed during the first attempt, and a retired bus must not be opened
    // again.
    if (!isCurrent(bus)) co_return;
    bus->listenOnlySupported = false;
    co_await reconcileLocked(turn);
  } else if (error->kind == Kind::bitrateNotSupported) {
    // If the open tried 250000 bit/s and the setting went back to 500000 meanwhile, 250000 is the
    // rate recorded as unsupported and 500000 stays available.
    bus->unsupportedRates.insert(tried->bitsPerSecond);
  }
}

// --- Removal ------------------------------------------------------------------------------------

void Broker::retireBus(const SharedBusPtr& bus) {
  // The bus is unfindable as soon as this returns, while the slow part waits for a later turn.
  // Callers rely on that to broadcast the removal first. The task's copy of the pointer keeps the
  // bus alive until it is closed.
  bus->retired = true;
  table_.erase(bus);
  spawn([](std::shared_ptr<Broker> self, SharedBusPtr b) -> asio::awaitable<void> {
    co_await self->teardownBus(std::move(b));
  }(shared_from_this(), bus));
}

// Sets the retired flag itself because stopBroker comes here without going through retireBus. The
// tasks are asked to stop but not waited for; the waiting happens in closeBus.
void Broker::stopBusTasks(SharedBus& bus) {
  bus.retired = true;
  for (auto* task : {&bus.rxTask, &bus.generatorTask})
    if (*task) task->cancel();
  reachability_.stopTasks(bus.info.handle);
  bus.cancelReconnect();
}

asio::awaitable<void> Broker::closeBus(SharedBusPtr bus) {
  // The remote listener is taken from the reachability monitor and stopped before the turn is
  // requested; a bus without one goes straight on.
  if (auto listener = reachability_.forget(bus->info.handle)) co_await ReachabilityMonitor::stopListener(listener);
  // Taking the bus off waits for whatever else is moving it (an open in flight, say).
  auto turn = co_await takeTurn(bus, true);
  co_await takeOffBus(turn);
}

asio::awaitable<void> Broker::teardownBus(SharedBusPtr bus) {
  stopBusTasks(*bus);
  // The subscribers are copied and the bus's own map is emptied first, so the loop runs over a
  // list that nothing else can change and the closing bus has nobody left to serve.
  auto subscribers = bus->subscriptions;
  bus->subscriptions.clear();
  for (const auto& [id, subscription] : subscribers) {
    // The order matters: the error is queued before the endpoint is told to close after flushing,
    // so the client learns why it is being disconnected.
    subscription->endpoint->deliver(PellixProtocol::PellixMessage::Error{CANCore::CANError::disconnected()});
    subscription->endpoint->closeAfterFlush();
    // Since the bus was retired the endpoint may have subscribed to another one; comparing
    // pointers keeps that newer entry.
    auto entry = subscriptions_.find(id);
    if (entry != subscriptions_.end() && entry->second == subscription) subscriptions_.erase(entry);
  }
  co_await closeBus(bus);
}

void Broker::broadcastToWatchers(const PellixProtocol::PellixMessage& message) {
  // With nobody watching, no message is built. Otherwise one shared message serves all watchers.
  if (watchers_.empty()) return;
  SharedMessage shared(message);
  for (const auto& [id, endpoint] : watchers_) endpoint->deliverShared(shared);
}

void Broker::announceDevice(const CANCore::CANDeviceInfo& info, bool connected) {
  broadcastToWatchers(PellixProtocol::PellixMessage::DeviceEvent{connected ? CANCore::CANDeviceEvent::connected(info)
                                                                           : CANCore::CANDeviceEvent::disconnected(info)});
}

// --- The bus table as the reachability monitor sees it ---------------------------------------------

std::vector<SharedBusPtr> Broker::ReachabilityTable::remoteBuses() const {
  return broker_.table_.ofKind(BusKind::remote);
}

SharedBusPtr Broker::ReachabilityTable::tableBus(std::uint64_t handle) const { return broker_.findBus(handle); }

void Broker::ReachabilityTable::announceVisibility(const CANCore::CANDeviceInfo& info, bool visible) {
  broker_.announceDevice(info, visible);
}

std::int64_t Broker::ReachabilityTable::rateFor(const std::string& name) const { return broker_.configuredRate(name); }

// Lets the reachability monitor notice that the broker is gone without keeping it alive, and
// without giving it access to the broker's type.
std::weak_ptr<void> Broker::ReachabilityTable::lifetime() const { return broker_.weak_from_this(); }

std::string Broker::directLinkReason(const std::string& host, const std::string& interface) {
  return ReachabilityMonitor::directLinkReason(host, interface);
}

asio::awaitable<void> Broker::probeNow() {
  // Returns once the probe has been requested on the strand; it does not wait for the answers.
  return detail::onStrand<void>(strand_, [self = shared_from_this()]() -> asio::awaitable<void> {
    self->reachability_.probePastFloor();
    co_return;
  });
}

// --- Look-ups -----------------------------------------------------------------------------------

bool Broker::isCurrent(const SharedBusPtr& bus) const {
  // To be asked again after each await, since the bus may have been removed or the broker stopped
  // in between. An adapter that left and came back under the same handle has a new bus object, and
  // the old one keeps its retired flag and stays out of date.
  return bus && !bus->retired && !stopped_ && table_.holds(bus);
}

// --- Virtual buses ------------------------------------------------------------------------------

std::optional<CANCore::CANDeviceInfo> Broker::createVirtualBus(const std::string& requested) {
  if (stopped_) return std::nullopt;
  const auto name = table_.freeName(requested, "vcan");
  if (!name) return std::nullopt;
  // The index advances after a successful insert, so a refused bus uses up no handle. Deleting a
  // bus does not give its index back: one made at index 2 and then deleted is followed by index 3,
  // and a client still holding the old handle cannot land on a new bus.
  const auto info = detail::softwareBusInfo(*name, std::string(virtualBusModel), virtualHandleBase + nextVirtualIndex_);
  auto bus = std::make_shared<SharedBus>(info, BusKind::virtualBus, std::nullopt, ChannelMaker{}, clock_.wallSeconds());
  // A virtual bus has nothing to open, so it counts as on the bus from its creation.
  bus->onBusSince = clock_.wallSeconds();
  table_.insert(bus);  // throws the refusal of a bus the lists cannot carry
  ++nextVirtualIndex_;
  announceDevice(info, true);
  return info;
}

// The search is limited to virtual buses, so an adapter or a remote bus of that name is left
// alone. As in deviceLeft, the broadcast goes out before the deferred teardown.
bool Broker::deleteVirtualBus(const std::string& name) {
  auto bus = table_.findNamed(name, {BusKind::virtualBus});
  if (!bus) return false;
  retireBus(bus);
  announceDevice(bus->info, false);
  return true;
}

std::vector<std::string> Broker::listVirtualBusNames() const {
  std::vector<std::string> names;
  for (const auto& bus : table_.ofKind(BusKind::virtualBus)) names.push_back(bus->info.name);
  return names;
}

void Broker::writeLog(const std::string& line) const {
  if (log_) log_(line);
}

}  // namespace PellixBroker
