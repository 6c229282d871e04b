#pragma once
// The live list of the broker's buses that a client application shows.

#include <QObject>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CANCore/CANDevice.h"
#include "Concurrency/AsyncStream.h"
#include "PellixUI/BusListItem.h"
#include "PellixUI/BusSource.h"
#include "PellixUI/CatalogTimers.h"

namespace PellixUI {

class MainThreadMailbox;

/// Keeps the devices a source announces, in name order, merged with the broker's status, health
/// and bus names from periodic refreshes, and tells why discovery failed. Lives on the main
/// thread: every public operation must be called there, and every change is made there, one
/// at a time. Each property's signal is emitted only when its value changes.
class BusCatalog final : public QObject {
  Q_OBJECT

 public:
  using DepartureStream = Concurrency::AsyncStream<CANCore::CANDeviceInfo>;

  /// A stopped catalog; nothing starts until start().
  BusCatalog(std::shared_ptr<BusSource> source, std::chrono::milliseconds refreshInterval,
             std::shared_ptr<CatalogTimers> timers = CatalogTimers::qt(), QObject* parent = nullptr);
  /// Ends the catalog's own work (its stream reader and timers) and releases the source.
  ~BusCatalog() override;

  /// One process-wide catalog over a live source for the default socket path, refreshed every
  /// second; made on first use (a QCoreApplication must exist) and owned by the application.
  static BusCatalog& shared();

  const std::vector<BusListItem>& buses() const { return buses_; }
  const std::optional<std::string>& discoveryError() const { return discoveryError_; }
  bool pellixIsMissing() const { return pellixIsMissing_; }
  /// The device of every listed bus, in list order.
  std::vector<CANCore::CANDeviceInfo> devices() const;

  /// Begins watching; does nothing while running.
  void start();
  /// Ends watching. The list, the error texts, the live-update count and the departure feeds
  /// stay as they are.
  void stop();
  /// stop() then start().
  void retry();
  /// Counts a user that wants the list kept fresh by polling while running.
  void beginLiveUpdates();
  /// Uncounts one (never below zero); polling ends when none is left.
  void endLiveUpdates();
  /// A new feed of the devices that disappear. The catalog never finishes it; it is forgotten
  /// when its consumer cancels or releases it.
  std::shared_ptr<DepartureStream> departures();

  bool isRunning() const { return isRunning_; }
  int liveUpdateCount() const { return liveUpdateCount_; }
  bool isPolling() const { return poll_ != 0; }

 signals:
  void busesChanged();
  void discoveryErrorChanged();
  void pellixIsMissingChanged();

 private:
  void handle(const CANCore::CANDeviceEvent& event);
  void streamEnded(std::uint64_t run);
  void refreshNow();
  void startPolling();
  void cancelPolling();
  void schedulePoll();
  void watchCheck(std::uint64_t watch, int check);
  void rebuild();
  void stopReader();
  void setDiscoveryError(std::optional<std::string> text);
  void setPellixIsMissing(bool missing);

  std::vector<BusListItem> buses_;
  std::optional<std::string> discoveryError_;
  bool pellixIsMissing_ = false;
  std::shared_ptr<BusSource> source_;
  std::chrono::milliseconds refreshInterval_;
  std::shared_ptr<CatalogTimers> timers_;
  std::shared_ptr<MainThreadMailbox> mailbox_;

  std::vector<CANCore::CANDeviceInfo> devicesSeen_;
  BusEnrichment enrichment_;
  std::jthread monitorReader_;            // reads the current run's device stream
  std::uint64_t run_ = 0;                 // which start() the reader and stream belong to
  std::unique_ptr<PendingTimer> watchTimer_;
  std::uint64_t watch_ = 0;               // the current discovery watch; 0 when none
  std::unique_ptr<PendingTimer> pollTimer_;
  std::uint64_t poll_ = 0;                // the current poll loop; 0 when none
  bool pollRefreshPending_ = false;       // the current poll loop is awaiting a refresh
  bool isRunning_ = false;
  bool isStopping_ = false;
  int liveUpdateCount_ = 0;
  bool refreshInFlight_ = false;
  std::uint64_t nextTicket_ = 0;
  std::map<std::uint64_t, std::weak_ptr<DepartureStream>> departureFeeds_;
};

}  // namespace PellixUI
