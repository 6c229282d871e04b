/*
 * Keeps the latest record of one bus by asking the broker, waiting for the answer and only then
 * planning the next question a second later; stop() breaks that chain. Bit-rate scans run beside
 * it through the service and are told apart by a generation number. Both paths write their results
 * on the main thread and emit changed(). A preview ends the polling for good, since nothing here
 * clears preview_ again.
 */
#include "PellixApp/BusDiagnosticsModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include "PellixApp/AppText.h"
#include "PellixApp/BusRows.h"
#include "PellixApp/MainThreadRelay.h"

namespace PellixApp {

using PellixBroker::BusDiagnostics;

BusDiagnosticsModel::BusDiagnosticsModel(std::string busName, BrokerService& service, BrokerService::Scheduler scheduler,
                                         QObject* parent)
    : QObject(parent),
      busName_(std::move(busName)),
      service_(service),
      scheduler_(scheduler ? std::move(scheduler) : service.scheduler()),
      relay_(MainThreadRelay::make(this)) {}

// Detaches the relay first, because the answer to a pending refresh() holds a bare `this` and
// reaches it through the relay.
BusDiagnosticsModel::~BusDiagnosticsModel() {
  relay_->detach();
  stop();
}

void BusDiagnosticsModel::start() {
  if (polling_) return;
  polling_ = true;
  refresh();
}

void BusDiagnosticsModel::stop() {
  polling_ = false;
  pollTimer_.reset();
  cancelScan();
}

void BusDiagnosticsModel::schedulePoll() {
  if (!polling_) return;
  // Assigning drops the token of an earlier timer, so a refresh() called by hand between two polls
  // still leaves one timer waiting, not two.
  pollTimer_ = scheduler_(std::chrono::milliseconds(1000), [this] {
    pollTimer_.reset();
    refresh();
  });
}

void BusDiagnosticsModel::refresh() {
  // One question at a time; the next poll is planned once the answer is in.
  if (refreshing_ || preview_) return;
  const auto broker = service_.broker();
  if (!broker) return;
  refreshing_ = true;
  auto relay = relay_;
  broker->then<std::optional<BusDiagnostics>>(
      broker->diagnostics(busName_), [relay, this](std::exception_ptr error, std::optional<BusDiagnostics> record) {
        relay->post([this, error, record = std::move(record)] {
          // Cleared on errors too, since a flag left set would block every later refresh(). If
          // stop() and start() both ran while the question was out, start()'s own refresh() was
          // skipped, and schedulePoll() below resumes the polling from this answer.
          refreshing_ = false;
          if (preview_) return;
          if (!error) {
            // Without a record the old one stays for display and only isGone_ changes. A failed
            // question touches neither, yet the next poll is still planned.
            if (record) diagnostics_ = record;
            isGone_ = !record.has_value();
            emit changed();
          }
          schedulePoll();
        });
      });
}

// These conditions mirror scanUnavailableReason(), so a change to one belongs in both.
bool BusDiagnosticsModel::canScan() const {
  if (!diagnostics_) return false;
  const auto& d = *diagnostics_;
  if (d.kind != BusDiagnostics::Kind::adapter || !d.bitrateIsConfigurable) return false;
  return std::none_of(d.clients.begin(), d.clients.end(), [](const auto& client) { return client.isLive; });
}

namespace {

/// "A", "A and B", "A, B, and C".
std::string conjunctionList(const std::vector<std::string>& names) {
  if (names.size() == 1) return names[0];
  if (names.size() == 2)
    return appFormat("%1$@ and %2$@", "A list of two app names", names[0], names[1]);
  // The loop gives "A, B, " and the format adds "and C". An empty list must not get here, as
  // back() needs a name.
  std::string text;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) text += names[i] + ", ";
  return appFormat("%1$@and %2$@", "A list of three or more app names: the first ones with their commas, then the last",
                   text, names.back());
}

}  // namespace

// An empty answer means either that no record has arrived yet or that a scan may run; canScan()
// tells the two apart.
std::optional<std::string> BusDiagnosticsModel::scanUnavailableReason() const {
  if (!diagnostics_) return std::nullopt;
  const auto& d = *diagnostics_;
  switch (d.kind) {
    case BusDiagnostics::Kind::virtualBus:
      return appString("A virtual bus has no bit rate to find.", "Diagnostics: why the bit-rate scan is unavailable");
    case BusDiagnostics::Kind::remote:
      return appString("A remote bus’s bit rate is set on its host.", "Diagnostics: why the bit-rate scan is unavailable");
    case BusDiagnostics::Kind::adapter:
      break;
  }
  if (d.bitrateIsConfigurable) {
    std::vector<std::string> live;
    for (const auto& client : d.clients)
      if (client.isLive) live.push_back(client.name);
    if (live.empty()) return std::nullopt;
    return appFormat("%@ is live on this bus.", "Diagnostics: why the bit-rate scan is unavailable (app names)",
                     conjunctionList(live));
  }
  if (d.bitTiming)
    return appFormat("This adapter’s bit rate comes from its own configuration; it is running %@.",
                     "Diagnostics: why the bit-rate scan is unavailable, with the rate",
                     BusRows::rateLabel(BusDiagnostics::actualRate(d.bitTiming->nominal)));
  return appString("This adapter’s bit rate comes from its own configuration.",
                   "Diagnostics: why the bit-rate scan is unavailable");
}

std::optional<std::string> BusDiagnosticsModel::report(double date) const {
  if (!diagnostics_) return std::nullopt;
  return diagnostics_->textReport(date);
}

void BusDiagnosticsModel::copyReport() const {
  const auto text = report(static_cast<double>(std::time(nullptr)));
  if (!text) return;
  if (auto* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(QString::fromStdString(*text));
  }
}

void BusDiagnosticsModel::runScan() {
  if (isScanning_) return;
  isScanning_ = true;
  scan_.reset();
  // The callbacks carry this number. If scan 1 is cancelled and scan 2 started, a late result of
  // scan 1 brings 1 while scanGeneration_ is 2, and is dropped.
  const std::uint64_t generation = ++scanGeneration_;
  emit changed();
  QPointer<BusDiagnosticsModel> self(this);
  auto task = service_.scanBitrates(
      busName_,
      [self, generation](const PellixBroker::BitrateScan& progress) {
        if (!self || generation != self->scanGeneration_) return;
        self->scan_ = progress;
        emit self->changed();
      },
      [self, generation](const PellixBroker::BitrateScan& result) {
        // A scan that was dismissed, or that a newer one replaced, leaves the state alone.
        if (!self || generation != self->scanGeneration_) return;
        self->scan_ = result;
        self->isScanning_ = false;
        self->scanTask_ = {};
        emit self->changed();
      });
  if (task) {
    scanTask_ = std::move(*task);
  } else {
    isScanning_ = false;  // the service has shut down: no scan will report
    emit changed();
  }
}

// Leaves scanGeneration_ alone, so the stopped scan can still deliver its final value.
void BusDiagnosticsModel::cancelScan() {
  scanTask_.cancel();
  scanTask_ = {};
  if (isScanning_) {
    isScanning_ = false;
    emit changed();
  }
}

void BusDiagnosticsModel::dismissScan() {
  cancelScan();
  // Makes the result of the scan just cancelled fail its comparison, so it cannot refill scan_
  // after the reset below.
  ++scanGeneration_;
  if (scan_) {
    scan_.reset();
    emit changed();
  }
}

void BusDiagnosticsModel::showPreview(std::optional<BusDiagnostics> record, bool isGone,
                                      std::optional<PellixBroker::BitrateScan> scan, bool isScanning) {
  // Set before stop() and the assignments, which must follow stop() because it clears isScanning_.
  // A broker answer still on its way sees the flag and leaves the given record alone.
  preview_ = true;
  stop();
  diagnostics_ = std::move(record);
  isGone_ = isGone;
  scan_ = std::move(scan);
  isScanning_ = isScanning;
  emit changed();
}

void BusDiagnosticsModel::apply(std::int64_t bitsPerSecond) {
  service_.setBitrate(busName_, bitsPerSecond);
  dismissScan();
  refresh();
}

}  // namespace PellixApp
