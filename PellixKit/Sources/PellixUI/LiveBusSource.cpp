#include "PellixUI/LiveBusSource.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Concurrency/Thread.h"
#include "PellixClient/AnyCANMonitor.h"
#include "PellixClient/AppLauncher.h"
#include "PellixClient/PellixControl.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixUI {

// The source's two client-library objects under one lock. The administration connection's
// "connected" state is kept with the very control it describes: closing or replacing the control
// clears it in the same step, and a connect that completes marks only its own control, so a
// control that never connected is never taken for a connected one.
class LiveBusSource::ConnectionBox {
 public:
  struct Control {
    std::shared_ptr<PellixClient::PellixControl> control;
    bool connected = false;
  };

  ~ConnectionBox() { close(); }

  void setMonitor(std::shared_ptr<PellixClient::AnyCANMonitor> monitor) {
    std::lock_guard guard(lock_);
    monitor_ = std::move(monitor);
  }
  std::shared_ptr<PellixClient::AnyCANMonitor> monitor() const {
    std::lock_guard guard(lock_);
    return monitor_;
  }

  /// The current control, made (unconnected) when there is none.
  Control control(const std::string& path) {
    std::lock_guard guard(lock_);
    if (!control_) {
      control_ = std::make_shared<PellixClient::PellixControl>(path, false);
      controlConnected_ = false;
    }
    return {control_, controlConnected_};
  }
  void markConnected(const std::shared_ptr<PellixClient::PellixControl>& control) {
    std::lock_guard guard(lock_);
    if (control_ == control) controlConnected_ = true;
  }
  void dropControl(const std::shared_ptr<PellixClient::PellixControl>& control) {
    std::lock_guard guard(lock_);
    if (control_ != control) return;
    control_.reset();
    controlConnected_ = false;
  }
  bool controlIsConnected() const {
    std::lock_guard guard(lock_);
    return control_ && controlConnected_;
  }

  /// Takes both objects out, then stops the monitor and closes the control outside the lock.
  void close() {
    std::shared_ptr<PellixClient::AnyCANMonitor> monitor;
    std::shared_ptr<PellixClient::PellixControl> control;
    {
      std::lock_guard guard(lock_);
      monitor = std::move(monitor_);
      control = std::move(control_);
      monitor_.reset();
      control_.reset();
      controlConnected_ = false;
    }
    if (monitor) monitor->stop();
    if (control) control->close();
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<PellixClient::AnyCANMonitor> monitor_;
  std::shared_ptr<PellixClient::PellixControl> control_;
  bool controlConnected_ = false;
};

// One thread that runs the refreshes one after another, so two refreshes never connect the same
// control at once and the caller's thread never blocks on the broker.
class LiveBusSource::Worker {
 public:
  using Job = std::function<void(bool abandoned)>;

  ~Worker() {
    std::deque<Job> left;
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard guard(lock_);
      left.swap(jobs_);
    }
    for (auto& job : left) job(true);
  }

  void submit(Job job) {
    bool refused = false;
    {
      std::lock_guard guard(lock_);
      if (stopping_) {
        refused = true;
      } else {
        jobs_.push_back(std::move(job));
        if (!thread_.joinable()) thread_ = Concurrency::startThread("pellix.refresh", [this] { run(); });
      }
    }
    if (refused) {
      job(true);  // outside the lock, like every callback
      return;
    }
    changed_.notify_one();
  }

 private:
  void run() {
    while (true) {
      Job job;
      {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(false);
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::jthread thread_;
};

LiveBusSource::LiveBusSource(std::string path, std::optional<PellixClient::LaunchEnvironment> environment)
    : path_(std::move(path)),
      environment_(std::move(environment)),
      connections_(std::make_shared<ConnectionBox>()), worker_(std::make_unique<Worker>()) {}

LiveBusSource::~LiveBusSource() {
  // Closing first wakes a refresh that waits for the broker, so the worker ends promptly.
  connections_->close();
  worker_.reset();
}

std::shared_ptr<DeviceEventStream> LiveBusSource::deviceEvents() {
  connections_->close();
  auto monitor = std::make_shared<PellixClient::AnyCANMonitor>(path_, true);
  connections_->setMonitor(monitor);
  monitor->start();
  return monitor->events();
}

std::optional<CANCore::CANError> LiveBusSource::discoveryFailure() const {
  auto monitor = connections_->monitor();
  return monitor ? monitor->connectionError() : std::nullopt;
}

bool LiveBusSource::pellixIsInstalled() const {
  const std::string desktopFile = std::string(PellixProtocol::PellixConstants::pellixBundleID) + ".desktop";
  return PellixClient::findDesktopEntry(
             desktopFile, environment_ ? *environment_ : PellixClient::LaunchEnvironment::current()).has_value();
}

void LiveBusSource::refresh(std::function<void(BusEnrichment)> completion) {
  worker_->submit([box = connections_, path = path_, completion = std::move(completion)](bool abandoned) {
    if (abandoned) {
      completion(BusEnrichment{});
      return;
    }
    auto [control, connected] = box->control(path);
    if (!connected) {
      try {
        control->connect();
      } catch (...) {
        box->dropControl(control);
        completion(BusEnrichment{});
        return;
      }
      box->markConnected(control);
    }
    BusEnrichment result;
    result.status = control->listBusStatus();
    result.health = control->listBusHealth();
    for (auto& name : control->listVirtualBuses()) result.virtualNames.insert(std::move(name));
    for (auto& bus : control->listRemoteBuses()) result.remoteNames.insert(std::move(bus.name));
    completion(std::move(result));
  });
}

void LiveBusSource::stop() { connections_->close(); }

bool LiveBusSource::controlIsConnected() const { return connections_->controlIsConnected(); }

}  // namespace PellixUI
