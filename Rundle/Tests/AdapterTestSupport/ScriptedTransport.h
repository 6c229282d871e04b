#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "CANCore/CANError.h"
#include "Platform/Cancellation.h"

namespace AdapterTesting {

using Bytes = std::vector<std::uint8_t>;

/// The part every scripted adapter transport shares: a queue of scripted read results handed
/// out one per read, a log of calls in order, the count of reads, whether a read is waiting for
/// more, and close bookkeeping. A driver's fake derives from it, adds its own calls and records,
/// and guards them with the same `mutex_`.
class ScriptedTransport {
 public:
  using Receive = std::variant<Bytes, CANCore::CANError>;
  using Failures = std::map<std::size_t, CANCore::CANError>;

  /// What a scripted result longer than the read asked for becomes: cut to the read's length,
  /// or split so that the rest comes with the next read (as on a byte pipe).
  enum class Overflow { truncate, carryOver };

  // --- scripting and inspection ---
  void push(Receive next) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(next));
    changed_.notify_all();
  }
  /// Waits until every scripted result was taken and a read waits for more (so everything
  /// before has been decoded and delivered). False after 10 s (a hang).
  bool waitUntilDrained() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return script_.empty() && waiting_; });
  }
  bool waitForReads(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= count; });
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  /// The length the last read asked for.
  std::size_t lastReadLength() const {
    std::lock_guard lock(mutex_);
    return lastReadLength_;
  }
  bool readPending() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int closeCount() const {
    std::lock_guard lock(mutex_);
    return closeCount_;
  }

 protected:
  ScriptedTransport() = default;
  ~ScriptedTransport() = default;

  /// Counts a read of up to `maxLength` bytes, marks it waiting and waits (under `lock`) until
  /// its stop is requested, the transport is closed, a scripted result is queued or `ready()`.
  template <typename Ready>
  void awaitRead(std::unique_lock<std::mutex>& lock, std::size_t maxLength, std::stop_token stop, Ready ready) {
    ++reads_;
    lastReadLength_ = maxLength;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return stop.stop_requested() || closed_ || !script_.empty() || ready(); });
    waiting_ = false;
    changed_.notify_all();
  }
  void awaitRead(std::unique_lock<std::mutex>& lock, std::size_t maxLength, std::stop_token stop) {
    awaitRead(lock, maxLength, std::move(stop), [] { return false; });
  }

  /// The whole read of a message pipe: waits for a scripted result and takes it; a stopped read
  /// is cancelled, and one on a closed transport with nothing scripted is `disconnected`.
  Bytes readScripted(std::size_t maxLength, std::stop_token stop, Overflow overflow) {
    std::unique_lock lock(mutex_);
    awaitRead(lock, maxLength, stop);
    if (stop.stop_requested()) cancelRead();
    if (!script_.empty()) return takeScripted(maxLength, overflow);
    throw CANCore::CANException(CANCore::CANError::disconnected());
  }

  /// Logs a cancelled read and throws the cancellation.
  [[noreturn]] void cancelRead() {
    log_.push_back("read-cancelled");
    throw Platform::OperationCancelled();
  }

  /// Takes the next scripted read result: throws its error, or returns its bytes.
  Bytes takeScripted(std::size_t maxLength, Overflow overflow) {
    changed_.notify_all();  // wakes waiters once the lock is let go, whichever way this ends
    return takeFrom(script_, maxLength, overflow);
  }

  /// Takes the front of `queue`: throws its error, or returns its bytes shaped by `overflow`.
  static Bytes takeFrom(std::deque<Receive>& queue, std::size_t maxLength, Overflow overflow = Overflow::truncate) {
    Receive next = std::move(queue.front());
    queue.pop_front();
    if (auto* error = std::get_if<CANCore::CANError>(&next)) throw CANCore::CANException(*error);
    auto bytes = std::get<Bytes>(std::move(next));
    if (bytes.size() > maxLength) {
      if (overflow == Overflow::carryOver) {
        queue.emplace_front(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(maxLength), bytes.end()));
      }
      bytes.resize(maxLength);
    }
    return bytes;
  }

  /// A command pipe's reply read: the front of `replies`; `timedOut` when none is queued, as an
  /// adapter that does not answer would after the transfer time-out.
  Bytes takeReply(std::deque<Receive>& replies, std::size_t maxLength) {
    failIfClosed();
    if (replies.empty()) throw CANCore::CANException(CANCore::CANError::timedOut());
    return takeFrom(replies, maxLength);
  }

  /// Records an outgoing buffer in `into`; throws `failure` when set, `disconnected` once closed.
  void recordSend(std::vector<Bytes>& into, std::span<const std::uint8_t> data,
                  const std::optional<CANCore::CANError>& failure) {
    if (failure) throw CANCore::CANException(*failure);
    failIfClosed();
    into.emplace_back(data.begin(), data.end());
  }

  /// Throws the failure scheduled for the `n`-th call, if any.
  static void failIfScheduled(const Failures& failures, std::size_t n) {
    if (auto it = failures.find(n); it != failures.end()) throw CANCore::CANException(it->second);
  }
  /// Throws `disconnected` once the transport is closed.
  void failIfClosed() const {
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
  }

  /// The body of every fake's `close()`: counts and logs it and wakes a waiting read.
  void recordClose() noexcept {
    std::lock_guard lock(mutex_);
    ++closeCount_;
    closed_ = true;
    log_.push_back("close");
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::string> log_;
  std::deque<Receive> script_;
  int reads_ = 0;
  std::size_t lastReadLength_ = 0;
  int closeCount_ = 0;
  bool closed_ = false;
  bool waiting_ = false;
};

}  // namespace AdapterTesting
