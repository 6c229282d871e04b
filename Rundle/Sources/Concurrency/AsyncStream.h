#pragma once

// The one event stream type: many producers on any thread, one consumer.

#include "Concurrency/detail/Park.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

namespace Concurrency {

/// How a stream buffers elements its consumer has not taken yet.
enum class Buffering {
  unbounded,  ///< keep every element
  newest,     ///< keep at most `limit` elements: a new element drops the oldest buffered one
};

/// A stream of `T` from any number of producers (any thread; `yield` never blocks) to a single
/// consumer that either blocks (`next`) or awaits (`nextAsync`). Always owned by a shared_ptr.
///
/// The stream ends once: by `finish()` (the producer side; buffered elements are still
/// delivered, then the end), by `cancel()` (the consumer gives up; the buffer is dropped), or
/// by destruction. The termination callback runs exactly once at that moment, outside the lock,
/// with `cancelled` = false for `finish()` and true for `cancel()` or destruction.
template <class T>
class AsyncStream : public std::enable_shared_from_this<AsyncStream<T>> {
  struct Private {};

 public:
  using Element = T;
  using TerminationCallback = std::function<void(bool cancelled)>;

  /// `limit` applies to `Buffering::newest` only. With `newest` and limit 0 an element is
  /// delivered only when the consumer is already waiting for it; otherwise it is dropped.
  static std::shared_ptr<AsyncStream> make(Buffering buffering, std::size_t limit = 0,
                                           TerminationCallback onTermination = {}) {
    return std::make_shared<AsyncStream>(Private{}, buffering, limit, std::move(onTermination));
  }

  AsyncStream(Private, Buffering buffering, std::size_t limit, TerminationCallback onTermination)
      : buffering_(buffering), limit_(limit), onTermination_(std::move(onTermination)) {}

  /// A stream destroyed before it ended runs the termination callback with cancelled = true.
  ~AsyncStream() {
    if (!terminated_ && onTermination_) onTermination_(true);
  }

  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;

  /// Adds an element. Never blocks. False once the stream has ended (the element is dropped).
  /// True otherwise, also when the buffering policy dropped an element to make room.
  bool yield(T value) {
    std::size_t ignored = 0;
    return yield(std::move(value), ignored);
  }

  /// As `yield(value)`; also adds to `droppedCount` the elements the buffering policy dropped
  /// for it (the oldest buffered one, or with limit 0 the new one itself), so that a producer can
  /// account for what its consumer will never see.
  bool yield(T value, std::size_t& droppedCount) {
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(mutex_);
      if (terminated_) return false;
      if (!bufferLocked(value, droppedCount, [&dropped](T&& oldest) { dropped.emplace(std::move(oldest)); })) {
        return true;
      }
      waiters.swap(asyncWaiters_);
    }
    wakeConsumers(waiters);
    return true;
  }

  /// As `yield` for each of `values` in order (moved from), but a waiting consumer is woken once,
  /// after the last: one that takes what is buffered without waiting then takes them all in one
  /// go. False once the stream has ended (nothing is added). When adding one throws (no memory),
  /// the ones added before it still wake the consumer, and the exception is rethrown.
  bool yieldAll(std::span<T> values) {
    if (values.empty()) return !isTerminated();
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    std::vector<T> dropped;  // destroyed outside the lock
    std::exception_ptr failure;
    {
      std::lock_guard lock(mutex_);
      if (terminated_) return false;
      std::size_t ignored = 0;
      bool buffered = false;
      try {
        for (auto& value : values) {
          buffered |= bufferLocked(value, ignored, [&dropped](T&& oldest) { dropped.push_back(std::move(oldest)); });
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (buffered) waiters.swap(asyncWaiters_);
    }
    wakeConsumers(waiters);
    if (failure) std::rethrow_exception(failure);
    return true;
  }

  /// Ends the stream from the producer side: elements already buffered are still delivered,
  /// then the consumer sees the end. Later calls (and a later `cancel()`'s callback) do nothing.
  void finish() { terminate(false); }

  /// The consumer gives up: the stream ends at once, buffered elements are dropped, producers'
  /// `yield` returns false, a waiting consumer wakes with nullopt.
  void cancel() { terminate(true); }

  /// Blocks until an element is available (returned) or the stream ends, or `stop` is
  /// requested (nullopt; tell them apart with `isFinished()`).
  std::optional<T> next(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (buffer_.empty() && !terminated_) {
      blockingWaiters_.fetch_add(1, std::memory_order_acq_rel);
      condition_.wait(lock, stop, [&] { return !buffer_.empty() || terminated_; });
      blockingWaiters_.fetch_sub(1, std::memory_order_acq_rel);
    }
    return takeLocked();
  }

  /// As `next(stop)`, but also gives nullopt when `deadline` passes first.
  std::optional<T> next(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (buffer_.empty() && !terminated_) {
      blockingWaiters_.fetch_add(1, std::memory_order_acq_rel);
      condition_.wait_until(lock, stop, deadline, [&] { return !buffer_.empty() || terminated_; });
      blockingWaiters_.fetch_sub(1, std::memory_order_acq_rel);
    }
    return takeLocked();
  }

  /// Takes a buffered element without waiting; nullopt when none is buffered.
  std::optional<T> tryNext() {
    std::lock_guard lock(mutex_);
    return takeLocked();
  }

  /// Awaits the next element; nullopt at the end of the stream or when the awaiting coroutine
  /// was cancelled (its task's cancellation, or its cancellation slot), also before it waited:
  /// a cancelled consumer leaves buffered elements in place and the stream open (call
  /// `cancel()` to give it up; `isFinished()` tells an end from a cancellation). Takes a
  /// buffered element without suspending; otherwise resumes on the awaiting coroutine's
  /// executor. Meant for one consumer; overlapping waits are all woken and compete (none hangs).
  asio::awaitable<std::optional<T>> nextAsync() {
    auto self = this->shared_from_this();  // the stream outlives the wait
    for (;;) {
      if (co_await detail::coroutineCancelled()) co_return std::nullopt;
      {
        std::lock_guard lock(mutex_);
        if (!buffer_.empty() || terminated_) co_return takeLocked();
      }
      auto hand = [this](std::shared_ptr<detail::Waiter> waiter) {
        std::lock_guard lock(mutex_);
        if (!buffer_.empty() || terminated_) return false;
        std::erase_if(asyncWaiters_, [](const auto& parked) { return !parked->isPending(); });
        asyncWaiters_.push_back(std::move(waiter));
        return true;
      };
      const bool cancelled = co_await detail::park(true, std::move(hand));
      if (cancelled) co_return std::nullopt;
    }
  }

  /// True once the stream has ended and every buffered element was taken: every later `next`
  /// gives nullopt at once.
  bool isFinished() const {
    std::lock_guard lock(mutex_);
    return terminated_ && buffer_.empty();
  }

  /// True once `finish()`, `cancel()` ran (elements may still be buffered after `finish()`).
  bool isTerminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
  }

  /// True when the stream ended by `cancel()`.
  bool isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  /// Elements buffered now.
  std::size_t bufferedCount() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

  Buffering buffering() const noexcept { return buffering_; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  bool consumerWaiting() const {
    for (const auto& waiter : asyncWaiters_) {
      if (waiter->isPending()) return true;
    }
    return blockingWaiters_.load(std::memory_order_acquire) > 0;
  }

  // Buffers `value` (moved from) as the policy says, or drops it (false). An older element the
  // policy drops for it goes to `drop`, to be destroyed outside the lock.
  template <class Drop>
  bool bufferLocked(T& value, std::size_t& droppedCount, Drop&& drop) {
    if (buffering_ == Buffering::newest) {
      if (limit_ == 0) {
        if (!consumerWaiting() || !buffer_.empty()) {  // nobody to take it: dropped
          ++droppedCount;
          return false;
        }
      } else if (buffer_.size() >= limit_) {
        drop(std::move(buffer_.front()));
        buffer_.pop_front();
        ++droppedCount;
      }
    }
    buffer_.push_back(std::move(value));
    return true;
  }

  void wakeConsumers(std::vector<std::shared_ptr<detail::Waiter>>& waiters) {
    if (blockingWaiters_.load(std::memory_order_acquire) > 0) condition_.notify_all();
    for (auto& waiter : waiters) waiter->wake(false);
  }

  std::optional<T> takeLocked() {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> value(std::move(buffer_.front()));
    buffer_.pop_front();
    return value;
  }

  // Allocates nothing (the callback aside): a stream ends also when there is no memory left (its
  // producer or consumer failed for lack of it), and whoever waits for it must then see the end.
  void terminate(bool cancelled) {
    TerminationCallback callback;
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    bool dropBuffer = false;
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      if (cancelled && !bufferDropped_) {
        // Nothing is buffered once cancelled: the buffer goes to the spare made for it, to be
        // emptied outside the lock by this call alone.
        buffer_.swap(dropped_);
        bufferDropped_ = true;
        dropBuffer = true;
      }
      if (!terminated_) {
        terminated_ = true;
        ended = true;
        cancelled_ = cancelled;
        callback = std::move(onTermination_);
        onTermination_ = nullptr;
        waiters.swap(asyncWaiters_);
      }
    }
    if (dropBuffer) dropped_.clear();
    if (!ended) return;
    condition_.notify_all();
    for (auto& waiter : waiters) waiter->wake(false);
    if (callback) callback(cancelled);
  }

  const Buffering buffering_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable_any condition_;
  std::atomic<int> blockingWaiters_{0};
  std::deque<T> buffer_;
  std::deque<T> dropped_;  // made with the stream: where a cancel puts the buffer it drops
  bool bufferDropped_ = false;
  TerminationCallback onTermination_;
  std::vector<std::shared_ptr<detail::Waiter>> asyncWaiters_;  // one, unless consumers overlap
  bool terminated_ = false;
  bool cancelled_ = false;
};

}  // namespace Concurrency
