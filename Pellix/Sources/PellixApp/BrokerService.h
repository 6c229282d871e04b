#pragma once
// Hosts the in-process broker with the settings the application remembers, serves it on the
// Unix-domain socket and polls it once a second for the status menu. Everything here runs on
// the Qt main thread, which never blocks on the broker: each operation is started with a
// completion that comes back to the main thread on a later turn of its event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "Concurrency/Task.h"
#include "PellixApp/AppSettings.h"
#include "PellixBroker/BitrateScan.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerConfiguration.h"
#include "PellixBroker/UndrivableDevices.h"
#include "PellixProtocol/Payloads.h"

namespace PellixBroker {
class PellixSocketServer;
}

namespace PellixApp {

class MainThreadRelay;

class BrokerService : public QObject {
  Q_OBJECT
 public:
  struct RateChangeFailure {
    std::string device;
    std::int64_t bitsPerSecond = 0;
    friend bool operator==(const RateChangeFailure&, const RateChangeFailure&) = default;
  };

  /// Runs `work` once after `delay` on the main thread unless the returned token is dropped
  /// first. The default uses a Qt timer; tests pass their own to step time by hand.
  using Scheduler = std::function<std::shared_ptr<void>(std::chrono::milliseconds delay, std::function<void()> work)>;

  struct Options {
    AppSettings settings = AppSettings::standard();
    /// Where to serve; empty: the standard socket path.
    std::string socketPath;
    /// Factories and collaborators of the broker (empty ones are the standard ones); the
    /// remembered settings and their callbacks are filled in by the service.
    PellixBroker::BrokerConfiguration broker;
    /// Where undrivable devices come from; empty: the driver registry's scan.
    PellixBroker::UndrivableDevices::HintSource undrivableHints;
    Scheduler scheduler;
    std::chrono::milliseconds pollInterval{1000};
    std::chrono::milliseconds rateFailureDuration{4000};
    /// How long shutting down waits for the broker to close its adapters.
    std::chrono::milliseconds shutdownWait{2000};
  };

  /// Reads the settings and builds the broker; start-up (broker, socket, polling) is queued on
  /// the main thread and runs on a later turn of its event loop.
  explicit BrokerService(Options options, QObject* parent = nullptr);
  ~BrokerService() override;

  /// The last snapshot of every bus, as the broker orders it.
  const std::vector<PellixBroker::Broker::BusInfo>& buses() const noexcept { return buses_; }
  /// Why the socket server could not start; never cleared once set.
  const std::optional<std::string>& startupError() const noexcept { return startupError_; }
  /// The last bit-rate change the broker refused, for a few seconds.
  const std::optional<RateChangeFailure>& rateChangeFailure() const noexcept { return rateChangeFailure_; }
  /// The last change of buses or modes the broker refused, as the menu tells it ("Couldn’t
  /// remove lab: …"), for as long as a refused rate shows.
  const std::optional<std::string>& refusal() const noexcept { return refusal_; }
  /// Why changes are not being kept: the settings file could not be written at the last change.
  /// Cleared by the next change that is written.
  const std::optional<std::string>& settingsProblem() const noexcept { return settingsProblem_; }
  const std::vector<PellixBroker::UndrivableDevice>& undrivableDevices() const noexcept { return undrivableDevices_; }
  /// Stored remote buses the broker set aside, each with its reason, as of the last snapshot.
  const std::vector<PellixBroker::Broker::SetAsideRemoteBus>& setAsideRemoteBuses() const noexcept {
    return setAsideRemoteBuses_;
  }
  /// Whether the socket is served.
  bool isServing() const noexcept { return server_ != nullptr; }
  const std::shared_ptr<PellixBroker::Broker>& broker() const noexcept { return broker_; }
  const AppSettings& settings() const noexcept { return options_.settings; }

  /// Called on the main thread after every change of the values above. An update that throws
  /// std::bad_alloc is skipped: polling goes on, and the next poll calls it again.
  std::function<void()> onUpdate;

  /// Stores a window's frame; a file that cannot be written shows as `settingsProblem()`, as for
  /// every other change.
  void storeWindowFrame(const std::string& autosaveName, const AppSettings::WindowFrame& frame);

  /// Takes a snapshot now; `done` runs on the main thread afterwards.
  void refresh(std::function<void()> done = {});

  // Operations: each starts the broker's work and returns at once; the menu sees the result
  // in the refresh that follows, and a refusal as `refusal()` with the broker's reason.
  void probeRemoteBuses();
  void addVirtualBus();
  void removeVirtualBus(const std::string& name);
  void addRemoteBus(const PellixProtocol::RemoteBusSummary& summary);
  void updateRemoteBus(const std::string& oldName, const PellixProtocol::RemoteBusSummary& summary);
  void removeRemoteBus(const std::string& name);
  /// Adds the remote bus `summary` in place of the set-aside entry `entry`; the entry stays
  /// when the broker refuses.
  void replaceSetAsideRemoteBus(const PellixBroker::SetAsideRemoteBus& entry, const PellixProtocol::RemoteBusSummary& summary);
  void dropSetAsideRemoteBus(const PellixBroker::SetAsideRemoteBus& entry);
  void setBitrate(const std::string& device, std::int64_t bitsPerSecond);
  void setMode(const std::string& device, CANCore::CANMode mode);

  /// How long a scan listens at each rate.
  static constexpr double scanDwellSeconds = 1.2;
  /// Finds the bit rate of an adapter over the standard rates. `onProgress` and `done` run on the
  /// main thread (never after shut-down); cancelling the returned task stops the scan before the
  /// next rate, and its result still arrives. Nothing after shut-down. The snapshot is refreshed before `done` runs, so the
  /// menu shows the adapter as the broker left it.
  std::optional<Concurrency::Task> scanBitrates(const std::string& device, std::function<void(const PellixBroker::BitrateScan&)> onProgress,
                                 std::function<void(const PellixBroker::BitrateScan&)> done);

  /// The scheduler used when the options name none: a Qt timer on `context`'s thread.
  static Scheduler qtScheduler(QObject* context);
  const Scheduler& scheduler() const noexcept { return options_.scheduler; }

  /// Stops polling and the socket server (every connection ends, the socket file goes), then
  /// stops the broker and waits a bounded time for it to close its adapters. Idempotent.
  void shutDown();

 private:
  void startup();
  void startPolling();
  void poll(bool reschedule, std::function<void()> done);
  void flashRateChangeFailure(const std::string& device, std::int64_t bitsPerSecond);
  void flashRefusal(std::string text);
  /// Runs `clear` once a notice has shown for its time, in place of the notice's last timer.
  /// Short of memory for the timer, the notice stays until the next one replaces it.
  void clearNoticeLater(std::shared_ptr<void>& timer, std::function<void()> clear);
  /// Takes the outcome of a settings write (on any thread) to the main thread.
  void noteSettingsWrite(std::optional<std::string> problem);
  void notify();
  /// How a refused operation is told: the refused thing and the reason, as one notice text.
  using Refused = std::function<std::string(const std::string& reason)>;
  /// Runs the broker operation, then a refresh on the main thread. When the operation throws, or
  /// `why` finds in its answer that it was refused (on the main thread, after the refresh),
  /// `refused` of the reason is shown as `refusal()`.
  template <class T>
  void thenRefresh(asio::awaitable<T> operation, Refused refused,
                   std::function<std::optional<std::string>(const T&)> why);
  /// Whether the last snapshot holds a bus of that name.
  bool hasBusNamed(const std::string& name) const;

  Options options_;
  std::shared_ptr<MainThreadRelay> relay_;
  std::shared_ptr<PellixBroker::Broker> broker_;
  std::unique_ptr<PellixBroker::PellixSocketServer> server_;
  std::vector<PellixBroker::Broker::BusInfo> buses_;
  std::optional<std::string> startupError_;
  std::optional<RateChangeFailure> rateChangeFailure_;
  std::optional<std::string> refusal_;
  std::optional<std::string> settingsProblem_;
  std::vector<PellixBroker::UndrivableDevice> undrivableDevices_;
  std::vector<PellixBroker::Broker::SetAsideRemoteBus> setAsideRemoteBuses_;
  std::shared_ptr<void> pollTimer_;
  std::shared_ptr<void> rateFailureTimer_;
  std::shared_ptr<void> refusalTimer_;
  bool started_ = false;
  bool shutDown_ = false;
};

}  // namespace PellixApp
