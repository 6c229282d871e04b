// The bit-rate scan: listen silently at one candidate rate after another and put the adapter
// back as it was configured.

#include <system_error>

#include <asio/error.hpp>

#include "CANCore/CANBitrate.h"
#include "CANCore/CANChannel.h"
#include "Concurrency/Task.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerInternal.h"
#include "PellixBroker/ModuleText.h"

namespace PellixBroker {

using CANCore::CANError;
using detail::onStrand;

std::vector<std::int64_t> Broker::standardScanRates() {
  std::vector<std::int64_t> rates;
  for (const auto& rate : CANCore::CANBitrate::standardRates()) rates.push_back(rate.bitsPerSecond);
  return rates;
}

namespace {

// Awaits `scan`, spawned onto the broker's strand from elsewhere. A cancellation that reaches the
// spawned coroutine before it began ends it with operation_aborted, before the scan could see the
// cancellation and answer for itself; `stopped` then gives the answer of a scan that tried nothing.
asio::awaitable<BitrateScan> answerEvenIfStoppedFirst(asio::awaitable<BitrateScan> scan,
                                                     asio::awaitable<BitrateScan> stopped) {
  try {
    co_return co_await std::move(scan);
  } catch (const std::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
  }
  co_return co_await std::move(stopped);
}

}  // namespace

asio::awaitable<BitrateScan> Broker::scanBitrates(std::string name, double dwell, std::vector<std::int64_t> rates,
                                                  std::function<void(const BitrateScan&)> onProgress) {
  // Its caller may cancel a scan (the application's scan sheet does): the cancellation is handed
  // to the strand.
  auto scan = detail::onStrandCancellable<BitrateScan>(strand_, [self = shared_from_this(), name, dwell, rates = std::move(rates),
                                              onProgress = std::move(onProgress)]() -> asio::awaitable<BitrateScan> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await self->runBitrateScan(name, dwell, rates, onProgress);
  });
  if (strand_.running_in_this_thread()) return scan;
  auto stopped = onStrand<BitrateScan>(strand_, [self = shared_from_this(), name = std::move(name)]() -> asio::awaitable<BitrateScan> {
    co_await asio::this_coro::throw_if_cancelled(false);
    BitrateScan result;
    result.outcome = BitrateScan::Outcome::interrupted();
    result.configured = self->configuredRate(name);
    co_return result;
  });
  return answerEvenIfStoppedFirst(std::move(scan), std::move(stopped));
}

asio::awaitable<BitrateScan> Broker::runBitrateScan(std::string name, double dwell, std::vector<std::int64_t> rates,
                                                      std::function<void(const BitrateScan&)> onProgress) {
  // The checks are made in the adapter's turn, which the first pass keeps: whatever ran on the
  // adapter before (a refused listen-only change, a client's start) is seen, and nothing comes
  // between the checks and the first pass.
  const std::vector<BusKind> kinds{BusKind::physical};
  auto turn = co_await takeTurn(name, kinds);
  const std::int64_t configured = configuredRate(name);
  auto refused = [configured](std::string_view reason) {
    BitrateScan scan;
    scan.outcome = BitrateScan::Outcome::refused(moduleString(reason));
    scan.configured = configured;
    return scan;
  };

  if (!turn) co_return refused("There’s no adapter by that name.");
  const SharedBusPtr bus = turn.bus();
  if (!bus->info.capabilities.bitrateIsConfigurable)
    co_return refused("This adapter’s bit rate comes from its own configuration.");
  if (!bus->listenOnlySupported) co_return refused("This adapter can’t listen silently, so it can’t be scanned.");
  if (bus->hasStartedSubscriber()) co_return refused("An app is live on this bus. Close it and try again.");
  const std::uint64_t handle = bus->info.handle;
  if (scanningBuses_.contains(handle)) co_return refused("This adapter is already being scanned.");
  std::vector<std::int64_t> candidates;
  for (std::int64_t rate : rates)
    if (!bus->unsupportedRates.contains(rate)) candidates.push_back(rate);
  if (candidates.empty()) co_return refused("This adapter can’t run any of these bit rates.");

  scanningBuses_.insert(handle);
  // While the scan holds the bus nothing reopens it behind its back: a pending reconnect is
  // dropped (the restore below reconciles the bus) and none starts meanwhile. What the bus last
  // reported about opening is put back afterwards; the scan's own refusals are its attempts.
  bus->scanInProgress = true;
  if (bus->reconnectTask) bus->reconnectTask.cancel();
  bus->reconnectTask = {};
  const std::optional<std::string> savedOpenFailure = bus->lastOpenFailure;

  std::vector<BitrateScan::Attempt> attempts;
  BitrateScan::Outcome outcome = BitrateScan::Outcome::completed();
  auto report = [&](std::optional<std::int64_t> trying) {
    if (onProgress) onProgress(BitrateScan{BitrateScan::Outcome::completed(), attempts, trying, configured});
  };
  const auto dwellNanos = detail::secondsToNanos(dwell);

  for (std::int64_t rate : candidates) {
    // Each pass runs in a turn of the adapter's record (also once the adapter has left).
    if (!turn) turn = co_await takeTurn(bus, true);
    // A client that started the bus, or a refused listen-only change, since the last pass keeps the
    // bus as it set it up.
    if (bus->hasStartedSubscriber() || !bus->listenOnlySupported || co_await Concurrency::isTaskCancelled()) {
      outcome = BitrateScan::Outcome::interrupted();
      break;
    }
    report(rate);
    BitrateScan::Attempt attempt(rate);
    std::shared_ptr<CANCore::CANChannel> own;
    if (bus->onBus) co_await takeOffBus(turn);
    bus->scanChannel = nullptr;
    // The receive task may read its first events before bringOnBus returns.
    bus->scanPassOpening = true;
    auto error = co_await bringOnBus(turn, rate, CANCore::CANMode::listenOnly);
    bus->scanPassOpening = false;
    if (error) {
      attempt.refusedTheRate = error->description();
      if (error->kind == CANError::Kind::bitrateNotSupported) bus->unsupportedRates.insert(rate);
    } else {
      own = bus->channel;
      bus->scanChannel = own;
      attempt.timing = bus->bitTiming;
    }
    endTurn(turn);
    if (own) {
      // Cancellation ends the dwell early; what was heard so far is still measured.
      co_await clock_.sleepFor(dwellNanos);
      turn = co_await takeTurn(bus, true);
      if (bus->channel && bus->channel != own) {
        // Someone else reopened the bus during the dwell: nothing measured here is the scan's.
        outcome = BitrateScan::Outcome::interrupted();
        break;
      }
      if (bus->channel) {
        auto read = [own] { return own->statistics(); };
        auto stats = co_await Concurrency::offload(std::move(read));
        if (stats) {
          attempt.framesDecoded = stats->rxFrames;
          attempt.busState = stats->busState;
          attempt.receiveErrors = stats->rxErrors.value_or(0);
        }
      }
      if (bus->lastNamedError) attempt.errorKind = bus->lastNamedError->first;
      // Whatever queued for the bus meanwhile goes before the next pass.
      endTurn(turn);
    }
    attempts.push_back(attempt);
    report(std::nullopt);
    if (attempt.isConvincing()) break;
  }

  {
    // Back to what the bus would be without the scan; only the scan's own channel is taken off.
    if (!turn) turn = co_await takeTurn(bus, true);
    if (bus->scanChannel && bus->channel == bus->scanChannel) co_await takeOffBus(turn);
    bus->scanChannel = nullptr;
    bus->scanInProgress = false;
    if (!bus->onBus) bus->lastOpenFailure = savedOpenFailure;
    const auto error = co_await reconcileLocked(turn);
    // A link lost during the scan was announced, and the restore stood in for its reconnect: the
    // subscribers hear that the bus is back. (A restore that failed has started reconnecting.)
    if (!error && bus->onBus && bus->linkLostAt && isCurrent(bus)) linkRestored(*bus);
  }
  scanningBuses_.erase(handle);

  BitrateScan result{outcome, std::move(attempts), std::nullopt, configured};
  if (onProgress) onProgress(result);
  co_return result;
}

}  // namespace PellixBroker
