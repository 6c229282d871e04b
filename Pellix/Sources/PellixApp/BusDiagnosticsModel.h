#pragma once
// The diagnostics of one bus for its window: the latest record, refreshed once a second while
// started, whether the broker still knows the bus, whether a bit-rate scan may run (and why not),
// the scan's progress and result, and the plain-text report for the clipboard. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "Concurrency/Task.h"
#include "PellixApp/BrokerService.h"
#include "PellixBroker/BitrateScan.h"
#include "PellixBroker/BusDiagnostics.h"

namespace PellixApp {

class MainThreadRelay;

class BusDiagnosticsModel : public QObject {
  Q_OBJECT
 public:
  /// Polls through `scheduler` (the service's by default).
  BusDiagnosticsModel(std::string busName, BrokerService& service, BrokerService::Scheduler scheduler = {},
                      QObject* parent = nullptr);
  ~BusDiagnosticsModel() override;

  const std::string& busName() const noexcept { return busName_; }
  const std::optional<PellixBroker::BusDiagnostics>& diagnostics() const noexcept { return diagnostics_; }
  /// The broker's last answer for this name was that it has no such bus (the last record stays).
  bool isGone() const noexcept { return isGone_; }
  const std::optional<PellixBroker::BitrateScan>& scan() const noexcept { return scan_; }
  bool isScanning() const noexcept { return isScanning_; }
  bool isPolling() const noexcept { return polling_; }

  /// Starts the once-a-second refresh (the first at once); a second call while polling does nothing.
  void start();
  /// Stops polling and any scan.
  void stop();
  /// Asks the broker for the record now.
  void refresh();

  bool canScan() const;
  std::optional<std::string> scanUnavailableReason() const;
  /// The plain-text report as of `date` (seconds since 1970); nothing before the first record.
  std::optional<std::string> report(double date) const;
  /// Puts the report on the clipboard; does nothing before the first record.
  void copyReport() const;

  /// Starts a scan of the bus unless one is running.
  void runScan();
  /// Stops a running scan: `isScanning` goes false at once; its final value still arrives.
  void cancelScan();
  /// Closes the sheet: stops any scan and forgets it, so nothing of it comes back.
  void dismissScan();
  /// Shows the given values and no longer asks the broker (pictures of the window for the
  /// documentation; nothing else calls it).
  void showPreview(std::optional<PellixBroker::BusDiagnostics> record, bool isGone,
                   std::optional<PellixBroker::BitrateScan> scan, bool isScanning);

  /// Adopts a rate the scan found, closes the sheet and refreshes.
  void apply(std::int64_t bitsPerSecond);

 signals:
  /// Any of the published values changed.
  void changed();

 private:
  void schedulePoll();

  std::string busName_;
  BrokerService& service_;
  BrokerService::Scheduler scheduler_;
  std::shared_ptr<MainThreadRelay> relay_;
  std::optional<PellixBroker::BusDiagnostics> diagnostics_;
  bool isGone_ = false;
  std::optional<PellixBroker::BitrateScan> scan_;
  bool isScanning_ = false;
  bool polling_ = false;
  bool refreshing_ = false;
  bool preview_ = false;
  std::shared_ptr<void> pollTimer_;
  Concurrency::Task scanTask_;
  /// Which scan the published values belong to: values of an older scan are dropped.
  std::uint64_t scanGeneration_ = 0;
};

}  // namespace PellixApp
