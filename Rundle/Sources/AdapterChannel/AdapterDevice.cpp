/*
 * Runs the life cycle, sending, filtering and statistics of a CAN adapter, and leaves the
 * device-specific steps to hooks such as `startDevice`, `makeReadLoop` and `quiesce`. `lifecycle_`
 * serialises start, stop, close and filter programming for their whole length, while `stateLock_`
 * is held briefly around the state fields; where both are needed, `lifecycle_` is taken first. A
 * read thread takes buffers from the transport, decodes them, feeds the meter, applies the filters
 * and yields to the event stream. That stream survives a stop but is finished by a close or a
 * disconnect.
 */
#include "AdapterChannel/AdapterDevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "CANCore/CANError.h"
#include "Concurrency/AsyncStream.h"
#include "Concurrency/Thread.h"
#include "Platform/Cancellation.h"

namespace AdapterChannel {

using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;

// The bytes 0x0A 0xFF give "RX[2] 0A FF" and a newline; three characters reserved per byte cover
// two digits and a separator.
std::string debugDumpLine(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string line = "RX[" + std::to_string(bytes.size()) + "] ";
  line.reserve(line.size() + bytes.size() * 3 + 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line.push_back(digits[bytes[i] >> 4]);
    line.push_back(digits[bytes[i] & 0xF]);
  }
  line.push_back('\n');
  return line;
}

namespace {

void writeToStandardError(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);  // one call: lines of two devices do not mix
  std::fflush(stderr);
}

/// Waits before re-reading after a read error: at once for a new error, then 1 ms doubling up to
/// 250 ms while the same error repeats, so a failing transport cannot spin a core.
class ReadBackoff {
 public:
  void failed(const CANError& error, std::stop_token stop) {
    if (last_ && *last_ == error) {
      // A repeating error waits 0, 1, 2, 4 and so on up to 128 ms, then 250 ms, because 256 is
      // capped.
      delay_ = delay_.count() == 0 ? std::chrono::milliseconds(1) : std::min(delay_ * 2, maxDelay);
    } else {
      delay_ = std::chrono::milliseconds(0);
    }
    last_ = error;
    if (delay_.count() == 0) return;
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any wake;
    // Nothing notifies this local condition variable: the wait ends when the delay runs out or a
    // stop is requested, so `stopReadLoop` need not sit out the delay.
    wake.wait_for(lock, stop, delay_, [] { return false; });
  }
  void succeeded() {
    last_.reset();
    delay_ = std::chrono::milliseconds(0);
  }

 private:
  static constexpr std::chrono::milliseconds maxDelay{250};
  std::optional<CANError> last_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace

AdapterDevice::AdapterDevice(AdapterTraits traits, AdapterEnvironment environment)
    : traits_(std::move(traits)),
      environment_(std::move(environment)),
      events_(Concurrency::AsyncStream<CANEvent>::make(Concurrency::Buffering::newest, eventBufferLimit)),
      filterBox_(std::make_shared<CANCore::CANFilterBox>()),
      meter_(std::make_shared<CANCore::CANStatsMeter>(1.0, CANCore::CANFrame::StuffingModel::worstCase,
                                                      environment_.now ? environment_.now : CANCore::uptimeNanos)) {}

AdapterDevice::~AdapterDevice() = default;

std::shared_ptr<Concurrency::AsyncStream<CANEvent>> AdapterDevice::events() { return events_; }

std::optional<CANCore::CANBitrate> AdapterDevice::bitrate() const {
  std::lock_guard guard(stateLock_);
  return bitrate_;
}

bool AdapterDevice::isStarted() const {
  std::lock_guard guard(stateLock_);
  return started_;
}

bool AdapterDevice::isClosed() const {
  std::lock_guard guard(stateLock_);
  return closed_;
}

// Reads the flag without `lifecycle_`, which a running `start` holds, so a concurrent `close` can
// be noticed midway. Nothing here clears the flag, so a closed device cannot be started again.
void AdapterDevice::checkNotClosing() const {
  if (closing_.load()) throw CANException(CANError::disconnected());
}

void AdapterDevice::start(const CANCore::CANBitrate& bitrate, CANCore::CANMode mode) {
  std::lock_guard lifecycle(lifecycle_);
  {
    std::lock_guard guard(stateLock_);
    if (started_) return;  // the running rate and mode stay
    if (closed_) throw CANException(CANError::disconnected());
  }
  checkNotClosing();
  // If this throws, no state has been recorded and no thread runs, so there is nothing to roll
  // back here.
  StartResult result = startDevice(bitrate, mode);
  {
    std::lock_guard guard(stateLock_);
    bitrate_ = bitrate;
    bitTiming_ = result.bitTiming;
  }
  meter_->markStart();
  {
    std::lock_guard guard(stateLock_);
    started_ = true;
  }
  // Yielded before the read thread exists, so the notices precede the events it reads.
  for (auto& notice : result.notices) yieldNotice(std::move(notice));
  startReadLoop();
  try {
    // Runs with the read loop already going. On failure the same teardown as in `stop` follows,
    // and the caller gets the original exception.
    finishStart();
  } catch (...) {
    {
      std::lock_guard guard(stateLock_);
      started_ = false;
      bitTiming_.reset();
    }
    resetStartState();
    stopReadLoop();
    quiesce();
    throw;
  }
}

void AdapterDevice::stop() {
  std::lock_guard lifecycle(lifecycle_);
  {
    std::lock_guard guard(stateLock_);
    if (!started_) return;
    // `bitrate_` is kept, so `bitrate` and `statistics` still use the last rate after a stop.
    started_ = false;
    bitTiming_.reset();
  }
  resetStartState();
  stopReadLoop();
  quiesce();
}

void AdapterDevice::close() {
  closing_.store(true);  // a start in progress gives up before its next command
  std::lock_guard lifecycle(lifecycle_);
  {
    std::lock_guard guard(stateLock_);
    // Without `guardedClose`, a second call repeats the whole teardown, including
    // `closeTransport`.
    if (traits_.guardedClose && closed_) return;
    closed_ = true;
    started_ = false;
    bitTiming_.reset();
  }
  resetStartState();
  stopReadLoop();
  quiesce();
  closeTransport();
  // Comes after the read thread has been joined, so that thread cannot yield into a finished
  // stream.
  events_->finish();
}

// Swallows whatever `close` throws, since an exception leaving a noexcept function terminates the
// process.
void AdapterDevice::closeOnDestruction() noexcept {
  try {
    if (!isClosed()) close();
  } catch (...) {
  }
}

void AdapterDevice::send(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) {
  if (options.contains(CANCore::CANSendOptions::loopback()) && !traits_.loopbackRefusal.empty()) {
    throw CANException(CANError::notSupported(traits_.loopbackRefusal));
  }
  writeFrame(frame, options);
  // Reached only if `writeFrame` returned, so a frame whose write threw is not counted.
  meter_->recordTx(frame, now());
}

void AdapterDevice::setFilters(std::vector<CANCore::CANFilter> filters) {
  filterBox_->set(std::move(filters));
  // Without this trait the read loop's check of the filter box does the filtering, and a new list
  // applies to the next frame checked.
  if (!traits_.programsFiltersWhileStarted) return;
  // After the list is in the box: a start in progress either reads the new list itself or has
  // finished (and is started) by the time this lock is ours.
  std::lock_guard lifecycle(lifecycle_);
  if (closing_.load() || !isStarted()) return;
  programFilters();
}

std::optional<CANCore::CANBitTiming> AdapterDevice::bitTiming() {
  std::lock_guard guard(stateLock_);
  return bitTiming_;
}

std::optional<CANCore::CANChannelStats> AdapterDevice::statistics() {
  // Copies the rate under the lock and releases it before the snapshot; 0 stands for a device that
  // has had no successful `startDevice`.
  const std::int64_t bitsPerSecond = [&] {
    std::lock_guard guard(stateLock_);
    return bitrate_ ? bitrate_->bitsPerSecond : 0;
  }();
  return meter_->snapshot(bitsPerSecond, now());
}

void AdapterDevice::yieldNotice(std::string text) { events_->yield(CANCore::CANStatusEvent::makeNotice(std::move(text))); }

void AdapterDevice::startReadLoop() {
  if (readLoop_.joinable()) return;
  ReadLoopParts parts = makeReadLoop();
  // Setting the variable to any value, even an empty one, turns the dump on; it is looked up each
  // time a loop is started.
  const bool dump = !traits_.debugVariable.empty() && std::getenv(traits_.debugVariable.c_str()) != nullptr;
  auto sink = environment_.debugSink ? environment_.debugSink : std::function<void(std::string_view)>(writeToStandardError);
  auto clock = environment_.now ? environment_.now : CANCore::NanosSource(CANCore::uptimeNanos);
  // The loop shares only the stream, the filter box, the meter and the transport (inside `parts`).
  readLoop_ = Concurrency::startThread(
      traits_.threadName, [events = events_, filters = filterBox_, meter = meter_, parts = std::move(parts), dump,
                           sink = std::move(sink), clock = std::move(clock)](std::stop_token stop) {
        ReadBackoff backoff;
        while (!stop.stop_requested()) {
          Bytes buffer;
          try {
            buffer = parts.read(stop);
          } catch (const Platform::OperationCancelled&) {
            return;
          } catch (const CANException& e) {
            if (e.error().kind == CANError::Kind::disconnected) {
              events->finish();  // the device stays started until stop or close
              return;
            }
            // An error that arrives once a stop is requested ends the loop without a retry.
            if (stop.stop_requested()) return;
            backoff.failed(e.error(), stop);
            continue;
          } catch (const std::exception&) {
            if (stop.stop_requested()) return;
            // Foreign exceptions map to one equal error, so repeats of them back off as well.
            backoff.failed(CANError::transferFailed(0), stop);
            continue;
          }
          backoff.succeeded();
          if (dump) sink(debugDumpLine(buffer));
          for (auto& event : parts.decode(buffer)) {
            const std::uint64_t at = clock();
            if (auto* status = std::get_if<CANCore::CANStatusEvent>(&event)) {
              meter->recordStatus(*status, at);
              events->yield(std::move(event));
              continue;
            }
            const auto& frame = std::get<CANCore::CANFrame>(event);
            // Counting comes before filtering, so statistics include frames the filters drop.
            // Transmitted frames are skipped here because `send` has already recorded its own.
            if (!frame.isTransmit) meter->recordRx(frame, at);
            if (!filters->passes(frame)) continue;
            events->yield(std::move(event));
          }
        }
      });
}

// Must not be called on the read thread, because a thread cannot join itself. A loop that ended by
// itself after a disconnect is still joinable and is collected here, which lets `startReadLoop`
// create a new one.
void AdapterDevice::stopReadLoop() {
  if (!readLoop_.joinable()) return;
  readLoop_.request_stop();
  readLoop_.join();
  readLoop_ = std::jthread();
}

}  // namespace AdapterChannel
