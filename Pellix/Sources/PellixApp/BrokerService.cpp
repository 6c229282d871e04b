/*
 * Hosts the broker inside the application and keeps a main-thread copy of its state for the user
 * interface. The constructor builds the broker from the stored settings and queues the startup,
 * which starts the broker, then the socket server, then a chain of polls. A poll reads the broker
 * off the main thread, and its results come back through the relay, where the copied lists are
 * replaced and onUpdate is told. Requests to change something run on the broker, refresh the copy,
 * and then may leave a notice that a timer takes down again. The lists, notices and timers have no
 * lock: they are touched on the main thread, and callbacks from the broker's side must post
 * through the relay to reach them.
 */
#include "PellixApp/BrokerService.h"

#include <algorithm>
#include <future>
#include <new>

#include <QTimer>

#include "Concurrency/Runtime.h"
#include "PellixApp/AppText.h"
#include "PellixApp/MainThreadRelay.h"
#include "PellixBroker/PellixSocketServer.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixApp {

using PellixBroker::Broker;

// The returned pointer is the hold on the timer: dropping it cancels work that has not run yet, so
// a caller must keep it for as long as the work is wanted.
BrokerService::Scheduler BrokerService::qtScheduler(QObject* context) {
  return [context](std::chrono::milliseconds delay, std::function<void()> work) -> std::shared_ptr<void> {
    // The token may be dropped from inside the timer's own signal (a poll that schedules the
    // next one): the timer is stopped at once and deleted on a later turn.
    std::shared_ptr<QTimer> timer(new QTimer, [](QTimer* t) {
      t->stop();
      t->deleteLater();
    });
    timer->setSingleShot(true);
    // With `context` as the receiver, Qt ends the connection when that object is destroyed, so
    // late work cannot run on it.
    QObject::connect(timer.get(), &QTimer::timeout, context, std::move(work));
    timer->start(delay);
    return timer;
  };
}

namespace {

PellixBroker::RemoteBusConfig remoteConfig(const PellixProtocol::RemoteBusSummary& summary) {
  return PellixBroker::RemoteBusConfig(summary);
}

std::string refusedWithoutReason() {
  return appString("the broker refused it", "Why a change was refused, when the broker gave no reason");
}

/// The reason a thrown error gives.
std::string reasonOf(std::exception_ptr error) {
  try {
    // `error` must not be null, as rethrowing a null exception_ptr is undefined; thenRefresh tests
    // it first. Something thrown that is not a std::exception falls through to the general text
    // below.
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return thrown.what();
  } catch (...) {
  }
  return refusedWithoutReason();
}

std::string nameTaken(const std::string& name) {
  return appFormat("a bus named %@ already exists", "Why a bus could not be added or renamed (name)", name);
}

std::string modeLabel(CANCore::CANMode mode) {
  switch (mode) {
    case CANCore::CANMode::listenOnly: return appString("listen only", "A bus mode, in a notice");
    case CANCore::CANMode::loopback: return appString("loopback", "A bus mode, in a notice");
    case CANCore::CANMode::normal: break;
  }
  return appString("normal", "A bus mode, in a notice");
}

/// "Couldn’t remove lab: …".
std::function<std::string(const std::string&)> removalRefused(const std::string& name) {
  // The name is held by value: the notice is put together only after the broker has answered and a
  // refresh has ended, long after the caller's string may be gone.
  return [name](const std::string& reason) {
    return appFormat("Couldn’t remove %1$@: %2$@", "Menu notice after the broker refused to remove a bus (bus, reason)",
                     name, reason);
  };
}

enum class RemoteChange { add, change };

/// A remote bus's notice: by the name asked for (or `shownName`), else by its host and port.
std::function<std::string(const std::string&)> remoteRefused(RemoteChange change,
                                                             const PellixProtocol::RemoteBusSummary& summary,
                                                             std::string shownName = {}) {
  // A refused change from "lab" to "bench" passes "lab" as `shownName`, so the notice names the
  // bus the user still sees in the menu.
  if (shownName.empty()) shownName = summary.name;
  if (shownName.empty()) shownName = remoteConfig(summary).connection.hostWithPort();
  return [change, shownName](const std::string& reason) {
    if (change == RemoteChange::add)
      return appFormat("Couldn’t add remote bus %1$@: %2$@", "Menu notice after the broker refused a new remote bus (bus, reason)",
                       shownName, reason);
    return appFormat("Couldn’t change remote bus %1$@: %2$@",
                     "Menu notice after the broker refused a remote bus's new settings (bus, reason)", shownName, reason);
  };
}

std::string noLongerSetAside() {
  return appString("the stored entry is no longer set aside",
                   "Why a stored remote bus could not be mended or removed: that was done meanwhile");
}

/// What one poll reads of the broker.
struct Polled {
  std::vector<Broker::BusInfo> buses;
  std::vector<Broker::SetAsideRemoteBus> setAside;
};

// The broker is taken by value, so the coroutine's frame keeps it alive while a read is suspended;
// a reference could dangle there. The lists are read by two separate awaits, and nothing here ties
// them to one moment.
asio::awaitable<Polled> pollBroker(std::shared_ptr<Broker> broker) {
  Polled polled;
  polled.buses = co_await broker->snapshot();
  polled.setAside = co_await broker->setAsideRemoteBuses();
  co_return polled;
}

}  // namespace

BrokerService::BrokerService(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), relay_(MainThreadRelay::make(this)) {
  if (!options_.scheduler) options_.scheduler = qtScheduler(this);

  PellixBroker::BrokerConfiguration configuration = options_.broker;
  // A copy, which the callbacks below capture in turn, so that the broker's thread does not reach
  // into options_.
  const AppSettings settings = options_.settings;
  configuration.deviceBitsPerSecond = settings.bitrates();
  configuration.deviceModes = settings.modes();
  configuration.remoteBuses = settings.storedRemoteBuses();
  // The broker calls these on its own thread; each works on a settings object of its own and
  // hands whether the file took the change to the main thread.
  auto relay = relay_;
  // `this` is used only inside the posted work. A write that succeeds is reported too, as nothing,
  // since that is what clears an earlier problem.
  const auto report = [relay, this](std::optional<std::string> problem) {
    relay->post([this, problem = std::move(problem)]() mutable { noteSettingsWrite(std::move(problem)); });
  };
  configuration.onBitrateChange = [settings, report](const std::string& name, std::int64_t rate) {
    report(settings.storeBitrate(name, rate));
  };
  configuration.onModeChange = [settings, report](const std::string& name, CANCore::CANMode mode) {
    report(settings.storeMode(name, mode));
  };
  configuration.onRemoteBusesChange = [settings, report](const std::vector<PellixBroker::StoredRemoteBus>& entries) {
    report(settings.storeRemoteBuses(entries));
  };
  configuration.remote = configuration.remote.withDefaults();
  broker_ = Broker::make(std::move(configuration));

  // Queued, so startup runs from the event loop after the constructor has returned, and the owner
  // can set onUpdate before the first update.
  QMetaObject::invokeMethod(this, [this] { startup(); }, Qt::QueuedConnection);
}

BrokerService::~BrokerService() { shutDown(); }

void BrokerService::startup() {
  // Covers a second call, and a shut-down that came before the queued call had its turn.
  if (started_ || shutDown_) return;
  started_ = true;
  auto relay = relay_;
  broker_->then(broker_->start(), [relay, this](std::exception_ptr) {
    relay->post([this] {
      // Tested again because a shut-down may have come while the broker was starting; going on
      // would open the socket after the quit.
      if (shutDown_) return;
      const std::string path =
          options_.socketPath.empty() ? PellixProtocol::PellixConstants::socketPath() : options_.socketPath;
      auto server = std::make_unique<PellixBroker::PellixSocketServer>(path, broker_);
      try {
        server->start();
        // The server is kept only once it has started. When start() throws, the local pointer
        // drops it and server_ stays null, which shutDown tests. Polling begins in both cases, so
        // the menu goes on showing the buses beside the startup error.
        server_ = std::move(server);
      } catch (const PellixBroker::PellixServerError& error) {
        startupError_ = error.description();
        notify();
      }
      startPolling();
    });
  });
}

void BrokerService::startPolling() {
  // Drops a poll that is still waiting for its time, so that it does not run beside the new chain.
  pollTimer_.reset();
  poll(/*reschedule=*/true, {});
}

// A single poll outside the chain, which leaves the poll timer alone. `done` is called even when
// the broker could not be read, with the lists as they were, but not after a shut-down.
void BrokerService::refresh(std::function<void()> done) { poll(/*reschedule=*/false, std::move(done)); }

// The next poll is scheduled only when this one has come back, so the polls of the chain do not
// overlap. With an interval of 2 s and a read that takes half a second, they begin 2.5 s apart.
void BrokerService::poll(bool reschedule, std::function<void()> done) {
  if (shutDown_) return;
  auto relay = relay_;
  auto hints = options_.undrivableHints;
  broker_->then<Polled>(pollBroker(broker_), [relay, hints, reschedule, done = std::move(done), this](
                                         std::exception_ptr error, Polled polled) mutable {
    // The USB scan runs here, off the main thread.
    auto undrivable = hints ? PellixBroker::UndrivableDevices::attached(hints) : PellixBroker::UndrivableDevices::attached();
    relay->post([this, error, polled = std::move(polled), undrivable = std::move(undrivable), reschedule,
                 done = std::move(done)]() mutable {
      if (shutDown_) return;
      // A failed read leaves the last good lists in place and tells nobody. On success all three
      // lists are replaced before notify(), so onUpdate does not see new buses beside old devices.
      if (!error) {
        buses_ = std::move(polled.buses);
        setAsideRemoteBuses_ = std::move(polled.setAside);
        undrivableDevices_ = std::move(undrivable);
        notify();
      }
      // Short of memory even for the next poll's timer: this one still ends normally.
      if (reschedule) {
        // Reached after a failed read as well, so one failure does not end the chain.
        try {
          pollTimer_ = options_.scheduler(options_.pollInterval, [this] { poll(true, {}); });
        } catch (const std::bad_alloc&) {
        }
      }
      if (done) done();
    });
  });
}

template <class T>
void BrokerService::thenRefresh(asio::awaitable<T> operation, Refused refused,
                                std::function<std::optional<std::string>(const T&)> why) {
  // Past this point `why` turns the broker's answer into a reason, or into nothing on success, and
  // `refused` wraps that reason in the notice. Removing an unknown "lab" answers false, `why`
  // gives "there is no virtual bus named lab", and the notice reads "Couldn’t remove lab: there is
  // no virtual bus named lab".
  if (shutDown_) return;
  auto relay = relay_;
  broker_->then<T>(std::move(operation), [relay, this, refused = std::move(refused), why = std::move(why)](
                                            std::exception_ptr error, T answer) mutable {
    std::optional<std::string> thrown;
    // The exception becomes text here, so only a string travels to the main thread. When there is
    // one, `why` is not asked, as the answer then says nothing.
    if (error) thrown = reasonOf(error);
    relay->post([this, refused = std::move(refused), why = std::move(why), thrown = std::move(thrown),
                 answer = std::move(answer)]() mutable {
      // The refresh runs after a success too, so the menu shows the change without waiting for the
      // next poll.
      refresh([this, refused = std::move(refused), why = std::move(why), thrown = std::move(thrown),
               answer = std::move(answer)] {
        // Judged after the refresh, so a reason that reads the snapshot reads the broker's state.
        const std::optional<std::string> reason = thrown ? thrown : why(answer);
        if (reason) flashRefusal(refused(*reason));
      });
    });
  });
}

// Looks in the copy made by the last good poll, not in the broker, so the answer is as old as that
// copy. Call it on the main thread, and after a refresh when it has to explain a refusal.
bool BrokerService::hasBusNamed(const std::string& name) const {
  return std::any_of(buses_.begin(), buses_.end(), [&](const Broker::BusInfo& bus) { return bus.name == name; });
}

void BrokerService::probeRemoteBuses() {
  if (shutDown_) return;
  // Nothing waits for the outcome, and an error is dropped; what the probe changes in the broker
  // shows here with a later poll.
  broker_->then(broker_->probeNow(), [](std::exception_ptr) {});
}

void BrokerService::addVirtualBus() {
  thenRefresh<std::optional<CANCore::CANDeviceInfo>>(
      broker_->addVirtualBus(""),
      [](const std::string& reason) {
        return appFormat("Couldn’t add a virtual bus: %@", "Menu notice after the broker refused a new virtual bus (reason)",
                         reason);
      },
      [](const std::optional<CANCore::CANDeviceInfo>& added) -> std::optional<std::string> {
        if (added) return std::nullopt;
        return refusedWithoutReason();
      });
}

void BrokerService::removeVirtualBus(const std::string& name) {
  thenRefresh<bool>(broker_->removeVirtualBus(name), removalRefused(name), [name](bool removed) -> std::optional<std::string> {
    if (removed) return std::nullopt;
    return appFormat("there is no virtual bus named %@", "Why a bus could not be removed (name)", name);
  });
}

void BrokerService::addRemoteBus(const PellixProtocol::RemoteBusSummary& summary) {
  thenRefresh<std::optional<CANCore::CANDeviceInfo>>(
      broker_->addRemoteBus(remoteConfig(summary)), remoteRefused(RemoteChange::add, summary),
      [summary](const std::optional<CANCore::CANDeviceInfo>& added) -> std::optional<std::string> {
        if (added) return std::nullopt;
        // Without a name asked for there is none to call taken, so the general reason is given.
        if (summary.name.empty()) return refusedWithoutReason();
        return nameTaken(summary.name);
      });
}

void BrokerService::updateRemoteBus(const std::string& oldName, const PellixProtocol::RemoteBusSummary& summary) {
  thenRefresh<bool>(broker_->updateRemoteBus(oldName, remoteConfig(summary)),
                    remoteRefused(RemoteChange::change, summary, oldName),
                    [this, oldName, summary](bool changed) -> std::optional<std::string> {
                      if (changed) return std::nullopt;
                      // The old name is left out of the test, since the bus being changed would be
                      // found under it. If "lab" was to become "bench" and a "bench" is in the
                      // refreshed list, the name is taken; otherwise the reason given is that
                      // there is no "lab".
                      if (!summary.name.empty() && summary.name != oldName && hasBusNamed(summary.name))
                        return nameTaken(summary.name);
                      return appFormat("there is no remote bus named %@", "Why a remote bus could not be changed (name)", oldName);
                    });
}

void BrokerService::removeRemoteBus(const std::string& name) {
  thenRefresh<bool>(broker_->removeRemoteBus(name), removalRefused(name), [name](bool removed) -> std::optional<std::string> {
    if (removed) return std::nullopt;
    return appFormat("there is no remote bus named %@", "Why a bus could not be removed (name)", name);
  });
}

void BrokerService::replaceSetAsideRemoteBus(const PellixBroker::SetAsideRemoteBus& entry,
                                             const PellixProtocol::RemoteBusSummary& summary) {
  // An empty name in the new settings falls back to the stored entry's name, both for the notice
  // and for the test for a taken name. If both are empty, remoteRefused shows the host and port.
  const std::string name = summary.name.empty() ? entry.config.name : summary.name;
  thenRefresh<bool>(broker_->replaceSetAsideRemoteBus(entry, remoteConfig(summary)),
                    remoteRefused(RemoteChange::add, summary, name),
                    [this, name](bool added) -> std::optional<std::string> {
                      if (added) return std::nullopt;
                      if (!name.empty() && hasBusNamed(name)) return nameTaken(name);
                      return noLongerSetAside();
                    });
}

void BrokerService::dropSetAsideRemoteBus(const PellixBroker::SetAsideRemoteBus& entry) {
  // The label is worked out now from the entry: its name, or its host and port when it has none.
  thenRefresh<bool>(broker_->dropSetAsideRemoteBus(entry),
                    removalRefused(entry.config.name.empty() ? entry.config.connection.hostWithPort() : entry.config.name),
                    [](bool dropped) -> std::optional<std::string> {
                      if (dropped) return std::nullopt;
                      return noLongerSetAside();
                    });
}

void BrokerService::setMode(const std::string& device, CANCore::CANMode mode) {
  thenRefresh<std::optional<CANCore::CANError>>(
      broker_->setDeviceMode(device, mode),
      [device, mode](const std::string& reason) {
        return appFormat("Couldn’t switch %1$@ to %2$@: %3$@",
                         "Menu notice after the broker refused a mode change (device, mode, reason)", device,
                         modeLabel(mode), reason);
      },
      [](const std::optional<CANCore::CANError>& refusal) -> std::optional<std::string> {
        // The sense is the reverse of addVirtualBus: here an empty answer means success, and a
        // value is the refusal.
        if (!refusal) return std::nullopt;
        return refusal->description();
      });
}

void BrokerService::setBitrate(const std::string& device, std::int64_t bitsPerSecond) {
  if (shutDown_) return;
  auto relay = relay_;
  broker_->then<std::optional<CANCore::CANError>>(broker_->setDeviceBitrate(device, bitsPerSecond),
                [relay, device, bitsPerSecond, this](std::exception_ptr error, std::optional<CANCore::CANError> refusal) {
                  // Does not go through thenRefresh, because this notice holds the device and the
                  // rate rather than a finished sentence. A thrown error and a refusal count
                  // alike, and the reason of either is not kept.
                  const bool refused = error || refusal.has_value();
                  relay->post([this, device, bitsPerSecond, refused] {
                    refresh([this, device, bitsPerSecond, refused] {
                      if (refused) flashRateChangeFailure(device, bitsPerSecond);
                    });
                  });
                });
}

// After a shut-down there is no task, and neither callback is called. Otherwise both run on the
// main thread, and either may be empty.
std::optional<Concurrency::Task> BrokerService::scanBitrates(const std::string& device,
                                             std::function<void(const PellixBroker::BitrateScan&)> onProgress,
                                             std::function<void(const PellixBroker::BitrateScan&)> done) {
  if (shutDown_) return std::nullopt;
  auto relay = relay_;
  auto progress = [relay, onProgress = std::move(onProgress)](const PellixBroker::BitrateScan& value) {
    // On the broker's strand: only hand the value over.
    if (onProgress) relay->post([onProgress, value] { onProgress(value); });
  };
  auto operation = broker_->scanBitrates(device, scanDwellSeconds, Broker::standardScanRates(), std::move(progress));
  auto finish = [relay, this, done = std::move(done)](PellixBroker::BitrateScan result) {
    relay->post([this, done, result = std::move(result)] {
      // The refresh comes first, so `done` finds the lists as they are after the scan.
      refresh([done, result] {
        if (done) done(result);
      });
    });
  };
  // The captures live in the lambda object, not in the coroutine's frame, so the lambda has to
  // last until the coroutine has ended.
  return Concurrency::Task::spawn(Concurrency::Runtime::shared().executor(),
                                  [operation = std::move(operation), finish = std::move(finish)]() mutable -> asio::awaitable<void> {
                                    auto result = co_await std::move(operation);
                                    finish(std::move(result));
                                  });
}

void BrokerService::flashRateChangeFailure(const std::string& device, std::int64_t bitsPerSecond) {
  // This notice and refusal_ have a field and a timer each, so both can show at once and one
  // running out does not take the other down.
  rateChangeFailure_ = RateChangeFailure{device, bitsPerSecond};
  notify();
  // A later refusal replaces this one and shows for the whole time from its own moment.
  clearNoticeLater(rateFailureTimer_, [this] {
    rateChangeFailure_.reset();
    notify();
  });
}

void BrokerService::flashRefusal(std::string text) {
  refusal_ = std::move(text);
  notify();
  // As a refused rate: a later refusal replaces this one and shows for the whole time from its own moment.
  clearNoticeLater(refusalTimer_, [this] {
    refusal_.reset();
    notify();
  });
}

void BrokerService::clearNoticeLater(std::shared_ptr<void>& timer, std::function<void()> clear) {
  // Drops the earlier notice's timer, which would otherwise clear the new notice too soon. With a
  // duration of 5 s, a refusal at 0 s and another at 3 s, the second goes at 8 s, not at 5 s.
  timer.reset();
  // As the poll's timer: a timer that cannot be had must not end the main thread's event loop.
  try {
    timer = options_.scheduler(options_.rateFailureDuration, std::move(clear));
  } catch (const std::bad_alloc&) {
  }
}

void BrokerService::storeWindowFrame(const std::string& autosaveName, const AppSettings::WindowFrame& frame) {
  // Written on the caller's thread and noted directly, without the relay, so this must be called
  // on the main thread.
  noteSettingsWrite(options_.settings.storeWindowFrame(autosaveName, frame));
}

void BrokerService::noteSettingsWrite(std::optional<std::string> problem) {
  // Writes that fail again for the same reason cause no further update, nor do successes after a
  // success. A success after a failure differs, so it passes and clears the shown problem.
  if (problem == settingsProblem_) return;
  settingsProblem_ = std::move(problem);
  notify();
}

void BrokerService::notify() {
  if (!onUpdate) return;
  // An update that finds no memory (the menu copies every bus's values) is skipped; the next
  // poll brings the next one. It must not end the main thread's event loop.
  try {
    onUpdate();
  } catch (const std::bad_alloc&) {
  }
}

void BrokerService::shutDown() {
  if (shutDown_) return;
  // Set before anything is taken down, so that work which still gets its turn on the main thread
  // finds it and returns. It also makes the destructor's call harmless after an explicit one.
  shutDown_ = true;
  relay_->detach();
  pollTimer_.reset();
  rateFailureTimer_.reset();
  refusalTimer_.reset();
  // The server goes before the broker it serves, so no client is being served while the broker
  // stops. It is null when the socket could not be opened or startup had not come that far.
  if (server_) server_->stop();
  server_.reset();
  // Give the broker a bounded time to close its adapters, so a quit leaves no device claimed
  // when it can help it, and never hangs on one that does not answer.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  // The promise is set straight from the broker's side: the main thread is blocked in the wait
  // below and could not run posted work. The callback shares ownership of it, because the stop may
  // end after the wait has given up and this function has returned.
  broker_->then(broker_->stop(), [stopped](std::exception_ptr) { stopped->set_value(); });
  // Returns as soon as the broker has stopped, or when shutdownWait is over. Whether it stopped is
  // not looked at, and a future from a promise does not block when it is destroyed.
  done.wait_for(options_.shutdownWait);
}

}  // namespace PellixApp
