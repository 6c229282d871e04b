/*
 * Keeps a live list of buses by joining two inputs: device events read on a background thread, and
 * status, health and names fetched from the source on demand or by polling. The reader thread and
 * the refresh callbacks touch no catalog state themselves; they post closures to the mailbox, and
 * the state changes there. Late work is told apart by numbers: a run number marks the events of
 * one start, and tickets mark the current watch and poll. Whatever the input, the new list passes
 * through one join, which signals only a real change.
 */
#include "PellixUI/BusCatalog.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

#include "Concurrency/Thread.h"
#include "PellixProtocol/PellixConstants.h"
#include "PellixUI/LiveBusSource.h"
#include "PellixUI/MainThreadMailbox.h"
#include "PellixUI/ModuleText.h"
#include "PellixUI/NameOrder.h"

namespace PellixUI {

using CANCore::CANDeviceEvent;
using CANCore::CANDeviceInfo;
using namespace std::chrono_literals;

namespace {
// 70 checks 100 ms apart: a failed discovery is looked for during about the first 7 seconds after
// a start.
constexpr auto watchStep = 100ms;
constexpr int watchChecks = 70;

std::string discoveryText(const CANCore::CANError& error) {
  switch (error.kind) {
    case CANCore::CANError::Kind::notSupported:
      return error.reason;
    case CANCore::CANError::Kind::deviceNotFound:
      return moduleString("Pellix isn\u2019t running.");
    default:
      return error.description();
  }
}
}  // namespace

BusCatalog::BusCatalog(std::shared_ptr<BusSource> source, std::chrono::milliseconds refreshInterval,
                       std::shared_ptr<CatalogTimers> timers, QObject* parent)
    : QObject(parent),
      source_(std::move(source)),
      refreshInterval_(refreshInterval),
      timers_(timers ? std::move(timers) : CatalogTimers::qt()),
      mailbox_(MainThreadMailbox::make(this)) {}

BusCatalog::~BusCatalog() {
  // The mailbox closes before anything else because the closures posted to it hold `this`. Joining
  // the reader next means no thread still uses the members when they are destroyed.
  mailbox_->close();
  stopReader();
  watchTimer_.reset();
  pollTimer_.reset();
  // Nobody will feed the departure streams again: end them so no consumer waits for ever.
  for (auto& [ticket, weak] : departureFeeds_)
    if (auto feed = weak.lock()) feed->finish();
}

BusCatalog& BusCatalog::shared() {
  // The application object deletes the catalog as its child, and QPointer then turns null instead
  // of dangling.
  static QPointer<BusCatalog> instance;
  if (!instance) {
    // Owned by the application object, like every other long-lived object of the program.
    instance = new BusCatalog(std::make_shared<LiveBusSource>(PellixProtocol::PellixConstants::socketPath()), 1s,
                              CatalogTimers::qt(), QCoreApplication::instance());
  }
  return *instance;
}

std::vector<CANDeviceInfo> BusCatalog::devices() const {
  std::vector<CANDeviceInfo> list;
  list.reserve(buses_.size());
  for (const auto& bus : buses_) list.push_back(bus.device);
  return list;
}

void BusCatalog::start() {
  if (isRunning_) return;
  isRunning_ = true;
  isStopping_ = false;
  setDiscoveryError(std::nullopt);
  setPellixIsMissing(false);
  devicesSeen_.clear();
  rebuild();

  // A stream that ended by itself leaves a finished but still joinable reader, so it is joined
  // before a new one takes its place.
  stopReader();
  // Events of an earlier reader may still wait in the mailbox; they carry the old number and are
  // dropped.
  const std::uint64_t run = ++run_;
  auto stream = source_->deviceEvents();
  monitorReader_ = Concurrency::startThread(
      "pellix.catalog", [this, stream, run, mailbox = mailbox_](std::stop_token stop) {
        if (stream) {
          while (auto event = stream->next(stop)) {
            mailbox->post([this, run, event = std::move(*event)] {
              if (run == run_ && isRunning_) handle(event);
            });
          }
        }
        if (stop.stop_requested()) return;  // cancelled by stop(): not an end of the stream
        mailbox->post([this, run] { streamEnded(run); });
      });

  const std::uint64_t watch = ++nextTicket_;
  watch_ = watch;
  watchTimer_ = timers_->schedule(watchStep, [this, watch] { watchCheck(watch, 1); });

  refreshNow();
  startPolling();
}

// The last list stays in `buses_`; the next start clears the devices and rebuilds it.
void BusCatalog::stop() {
  isStopping_ = true;
  isRunning_ = false;
  stopReader();
  watch_ = 0;
  watchTimer_.reset();
  cancelPolling();
  source_->stop();
}

void BusCatalog::retry() {
  stop();
  start();
}

// Calls are counted, so with two users polling goes on until both have ended. A call before
// start() is only counted, and start() then begins the polling.
void BusCatalog::beginLiveUpdates() {
  ++liveUpdateCount_;
  refreshNow();
  startPolling();
}

void BusCatalog::endLiveUpdates() {
  liveUpdateCount_ = std::max(0, liveUpdateCount_ - 1);
  if (liveUpdateCount_ == 0) cancelPolling();
}

std::shared_ptr<BusCatalog::DepartureStream> BusCatalog::departures() {
  const std::uint64_t ticket = ++nextTicket_;
  auto mailbox = mailbox_;
  // The map holds the feed weakly, so the caller keeps it alive. The entry is erased through the
  // mailbox, never directly, so a feed that ends during a loop over the map cannot invalidate that
  // loop.
  auto feed = DepartureStream::make(Concurrency::Buffering::unbounded, 0, [this, mailbox, ticket](bool) {
    mailbox->post([this, ticket] { departureFeeds_.erase(ticket); });
  });
  departureFeeds_.emplace(ticket, feed);
  return feed;
}

void BusCatalog::handle(const CANDeviceEvent& event) {
  setDiscoveryError(std::nullopt);
  setPellixIsMissing(false);
  const CANDeviceInfo& device = event.device;
  if (event.kind == CANDeviceEvent::Kind::connected) {
    const bool seen = std::any_of(devicesSeen_.begin(), devicesSeen_.end(),
                                  [&](const CANDeviceInfo& d) { return d.handle == device.handle; });
    if (seen) return;
    // Inserting before the first name that sorts later keeps the list ordered; a device with an
    // equal name goes after those already there.
    auto at = std::find_if(devicesSeen_.begin(), devicesSeen_.end(),
                           [&](const CANDeviceInfo& d) { return compareBusNames(d.name, device.name) > 0; });
    devicesSeen_.insert(at, device);
  } else {
    // A departure matches by handle or by name and may remove several entries, but each feed gets
    // the event's device once, and only if something matched.
    auto same = [&](const CANDeviceInfo& d) { return d.handle == device.handle || d.name == device.name; };
    const bool known = std::any_of(devicesSeen_.begin(), devicesSeen_.end(), same);
    std::erase_if(devicesSeen_, same);
    if (known) {
      for (auto& [ticket, weak] : departureFeeds_)
        if (auto feed = weak.lock()) feed->yield(device);
    }
  }
  rebuild();
  refreshNow();
}

void BusCatalog::streamEnded(std::uint64_t run) {
  if (isStopping_ || run != run_ || !isRunning_) return;
  // Clearing this lets start() work again without a stop() first. The watch keeps running and may
  // replace the text below with the source's own failure.
  isRunning_ = false;
  cancelPolling();
  setDiscoveryError(moduleString("Pellix isn\u2019t running."));
}

// A call during a running refresh is dropped, not queued. The flag is cleared even when the
// catalog has stopped and the result is discarded.
void BusCatalog::refreshNow() {
  if (!isRunning_ || refreshInFlight_) return;
  refreshInFlight_ = true;
  source_->refresh([this, mailbox = mailbox_](BusEnrichment result) {
    mailbox->post([this, result = std::move(result)]() mutable {
      if (isRunning_) {
        enrichment_ = std::move(result);
        rebuild();
      }
      refreshInFlight_ = false;
    });
  });
}

void BusCatalog::startPolling() {
  if (poll_ != 0 || !isRunning_ || liveUpdateCount_ < 1) return;
  poll_ = ++nextTicket_;
  schedulePoll();
}

void BusCatalog::schedulePoll() {
  const std::uint64_t poll = poll_;
  // The next wait begins only once the result has arrived, so polls never overlap: with a 1 s
  // interval and a 3 s refresh, one starts about every 4 s.
  pollTimer_ = timers_->schedule(refreshInterval_, [this, poll] {
    if (poll != poll_) return;
    pollTimer_.reset();
    pollRefreshPending_ = true;
    source_->refresh([this, poll, mailbox = mailbox_](BusEnrichment result) {
      mailbox->post([this, poll, result = std::move(result)]() mutable {
        if (isRunning_) {
          enrichment_ = std::move(result);
          rebuild();
        }
        // A result arriving after its poll was cancelled is still used while the catalog runs, but
        // only the current poll schedules another.
        if (poll == poll_) {
          pollRefreshPending_ = false;
          schedulePoll();
        }
      });
    });
  });
}

void BusCatalog::cancelPolling() {
  poll_ = 0;
  pollTimer_.reset();
  pollRefreshPending_ = false;
}

void BusCatalog::watchCheck(std::uint64_t watch, int check) {
  if (watch != watch_) return;
  watchTimer_.reset();
  if (auto failure = source_->discoveryFailure()) {
    setPellixIsMissing(!source_->pellixIsInstalled());
    setDiscoveryError(discoveryText(*failure));
    watch_ = 0;
    return;
  }
  if (!devicesSeen_.empty() || check >= watchChecks) {
    watch_ = 0;
    return;
  }
  watchTimer_ = timers_->schedule(watchStep, [this, watch, check] { watchCheck(watch, check + 1); });
}

void BusCatalog::rebuild() {
  auto items = BusListItem::join(devicesSeen_, enrichment_.status, enrichment_.health, enrichment_.virtualNames,
                                 enrichment_.remoteNames);
  // Without this test every poll would signal a change, even when nothing differs.
  if (items == buses_) return;
  buses_ = std::move(items);
  emit busesChanged();
}

// Blocks the caller until the reader has returned from `next(stop)` and finished.
void BusCatalog::stopReader() {
  if (!monitorReader_.joinable()) return;
  monitorReader_.request_stop();
  monitorReader_.join();
}

void BusCatalog::setDiscoveryError(std::optional<std::string> text) {
  if (text == discoveryError_) return;
  discoveryError_ = std::move(text);
  emit discoveryErrorChanged();
}

void BusCatalog::setPellixIsMissing(bool missing) {
  if (missing == pellixIsMissing_) return;
  pellixIsMissing_ = missing;
  emit pellixIsMissingChanged();
}

}  // namespace PellixUI
