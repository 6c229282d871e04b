#pragma once

// A FIFO mutex for coroutines.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace Concurrency {

namespace detail {
class Waiter;
}

/// A mutex that coroutines await instead of blocking a thread. Strictly FIFO: `unlock` hands the
/// lock straight to the longest-waiting coroutine (no barging), which resumes on its own
/// executor. Not reentrant.
///
/// Cancellation: `lock()` is not interrupted when the awaiting task is cancelled. The waiter
/// keeps its place and gets the lock in turn, so a cancelled task's clean-up runs under the
/// lock; check cancellation after taking it if the work is no longer wanted.
/// The mutex must outlive every waiter and guard. A waiter whose execution context is destroyed
/// before it resumes is skipped; if the lock had already been handed to it, the lock stays held.
class AsyncMutex {
 public:
  /// Owns the lock while alive (movable); unlocks when destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    /// Releases the lock early. Idempotent.
    void unlock();
    bool ownsLock() const noexcept { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();

  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Awaits the lock, in arrival order.
  asio::awaitable<Guard> lock();

  /// Takes the lock only when it is free and nobody waits.
  std::optional<Guard> tryLock();

  bool isLocked() const;

  /// Coroutines waiting now.
  std::size_t waiterCount() const;

 private:
  void unlock();

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
};

/// A held lock together with the record whose mutex it is, kept alive meanwhile. The lock is
/// released before the record is let go, when destroyed and when assigned over: the token may
/// hold the record's last reference, and an unlock after the record is gone would touch a freed
/// mutex.
template <class Record>
class OwnedGuard {
 public:
  OwnedGuard() = default;
  OwnedGuard(std::shared_ptr<Record> record, AsyncMutex::Guard guard)
      : record_(std::move(record)), guard_(std::move(guard)) {}
  OwnedGuard(OwnedGuard&&) noexcept = default;
  OwnedGuard& operator=(OwnedGuard&& other) noexcept {
    if (this != &other) {
      guard_ = std::move(other.guard_);  // unlocks the lock held so far while its record lives
      record_ = std::move(other.record_);
    }
    return *this;
  }
  ~OwnedGuard() { guard_.unlock(); }

  OwnedGuard(const OwnedGuard&) = delete;
  OwnedGuard& operator=(const OwnedGuard&) = delete;

  const std::shared_ptr<Record>& record() const noexcept { return record_; }
  bool ownsLock() const noexcept { return guard_.ownsLock(); }

 private:
  std::shared_ptr<Record> record_;
  AsyncMutex::Guard guard_;
};

}  // namespace Concurrency
