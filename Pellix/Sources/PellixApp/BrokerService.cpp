#include "PellixApp/BrokerService.h"

#include <future>
#include <new>

#include <QTimer>

#include "Concurrency/Runtime.h"
#include "PellixApp/MainThreadRelay.h"
#include "PellixBroker/PellixSocketServer.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixApp {

using PellixBroker::Broker;

BrokerService::Scheduler BrokerService::qtScheduler(QObject* context) {
  return [context](std::chrono::milliseconds delay, std::function<void()> work) -> std::shared_ptr<void> {
    // The token may be dropped from inside the timer's own signal (a poll that schedules the
    // next one): the timer is stopped at once and deleted on a later turn.
    std::shared_ptr<QTimer> timer(new QTimer, [](QTimer* t) {
      t->stop();
      t->deleteLater();
    });
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, context, std::move(work));
    timer->start(delay);
    return timer;
  };
}

namespace {

PellixBroker::RemoteBusConfig remoteConfig(const PellixProtocol::RemoteBusSummary& summary) {
  return PellixBroker::RemoteBusConfig(summary);
}

/// What one poll reads of the broker.
struct Polled {
  std::vector<Broker::BusInfo> buses;
  std::vector<Broker::SetAsideRemoteBus> setAside;
};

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
  const AppSettings settings = options_.settings;
  configuration.deviceBitsPerSecond = settings.bitrates();
  configuration.deviceModes = settings.modes();
  configuration.remoteBuses = settings.storedRemoteBuses();
  // The broker calls these on its own thread; each works on a settings object of its own.
  configuration.onBitrateChange = [settings](const std::string& name, std::int64_t rate) {
    settings.storeBitrate(name, rate);
  };
  configuration.onModeChange = [settings](const std::string& name, CANCore::CANMode mode) {
    settings.storeMode(name, mode);
  };
  configuration.onRemoteBusesChange = [settings](const std::vector<PellixBroker::StoredRemoteBus>& entries) {
    settings.storeRemoteBuses(entries);
  };
  configuration.remote = configuration.remote.withDefaults();
  broker_ = Broker::make(std::move(configuration));

  QMetaObject::invokeMethod(this, [this] { startup(); }, Qt::QueuedConnection);
}

BrokerService::~BrokerService() { shutDown(); }

void BrokerService::startup() {
  if (started_ || shutDown_) return;
  started_ = true;
  auto relay = relay_;
  broker_->then(broker_->start(), [relay, this](std::exception_ptr) {
    relay->post([this] {
      if (shutDown_) return;
      const std::string path =
          options_.socketPath.empty() ? PellixProtocol::PellixConstants::socketPath() : options_.socketPath;
      auto server = std::make_unique<PellixBroker::PellixSocketServer>(path, broker_);
      try {
        server->start();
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
  pollTimer_.reset();
  poll(/*reschedule=*/true, {});
}

void BrokerService::refresh(std::function<void()> done) { poll(/*reschedule=*/false, std::move(done)); }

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
      if (!error) {
        buses_ = std::move(polled.buses);
        setAsideRemoteBuses_ = std::move(polled.setAside);
        undrivableDevices_ = std::move(undrivable);
        notify();
      }
      // Short of memory even for the next poll's timer: this one still ends normally.
      if (reschedule) {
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
void BrokerService::thenRefresh(asio::awaitable<T> operation) {
  if (shutDown_) return;
  auto relay = relay_;
  broker_->then<T>(std::move(operation), [relay, this](std::exception_ptr, T) {
    relay->post([this] { refresh(); });
  });
}

void BrokerService::probeRemoteBuses() {
  if (shutDown_) return;
  broker_->then(broker_->probeNow(), [](std::exception_ptr) {});
}

void BrokerService::addVirtualBus() { thenRefresh(broker_->addVirtualBus("")); }

void BrokerService::removeVirtualBus(const std::string& name) { thenRefresh(broker_->removeVirtualBus(name)); }

void BrokerService::addRemoteBus(const PellixProtocol::RemoteBusSummary& summary) {
  thenRefresh(broker_->addRemoteBus(remoteConfig(summary)));
}

void BrokerService::updateRemoteBus(const std::string& oldName, const PellixProtocol::RemoteBusSummary& summary) {
  thenRefresh(broker_->updateRemoteBus(oldName, remoteConfig(summary)));
}

void BrokerService::removeRemoteBus(const std::string& name) { thenRefresh(broker_->removeRemoteBus(name)); }

void BrokerService::replaceSetAsideRemoteBus(const PellixBroker::SetAsideRemoteBus& entry,
                                             const PellixProtocol::RemoteBusSummary& summary) {
  thenRefresh(broker_->replaceSetAsideRemoteBus(entry, remoteConfig(summary)));
}

void BrokerService::dropSetAsideRemoteBus(const PellixBroker::SetAsideRemoteBus& entry) {
  thenRefresh(broker_->dropSetAsideRemoteBus(entry));
}

void BrokerService::setMode(const std::string& device, CANCore::CANMode mode) {
  thenRefresh(broker_->setDeviceMode(device, mode));
}

void BrokerService::setBitrate(const std::string& device, std::int64_t bitsPerSecond) {
  if (shutDown_) return;
  auto relay = relay_;
  broker_->then<std::optional<CANCore::CANError>>(broker_->setDeviceBitrate(device, bitsPerSecond),
                [relay, device, bitsPerSecond, this](std::exception_ptr error, std::optional<CANCore::CANError> refusal) {
                  const bool refused = error || refusal.has_value();
                  relay->post([this, device, bitsPerSecond, refused] {
                    refresh([this, device, bitsPerSecond, refused] {
                      if (refused) flashRateChangeFailure(device, bitsPerSecond);
                    });
                  });
                });
}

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
      refresh([done, result] {
        if (done) done(result);
      });
    });
  };
  return Concurrency::Task::spawn(Concurrency::Runtime::shared().executor(),
                                  [operation = std::move(operation), finish = std::move(finish)]() mutable -> asio::awaitable<void> {
                                    auto result = co_await std::move(operation);
                                    finish(std::move(result));
                                  });
}

void BrokerService::flashRateChangeFailure(const std::string& device, std::int64_t bitsPerSecond) {
  rateChangeFailure_ = RateChangeFailure{device, bitsPerSecond};
  notify();
  // A later refusal replaces this one and shows for the whole time from its own moment.
  rateFailureTimer_ = options_.scheduler(options_.rateFailureDuration, [this] {
    rateChangeFailure_.reset();
    notify();
  });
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
  shutDown_ = true;
  relay_->detach();
  pollTimer_.reset();
  rateFailureTimer_.reset();
  if (server_) server_->stop();
  server_.reset();
  // Give the broker a bounded time to close its adapters, so a quit leaves no device claimed
  // when it can help it, and never hangs on one that does not answer.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  broker_->then(broker_->stop(), [stopped](std::exception_ptr) { stopped->set_value(); });
  done.wait_for(options_.shutdownWait);
}

}  // namespace PellixApp
