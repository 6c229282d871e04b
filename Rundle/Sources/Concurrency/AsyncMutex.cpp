#include "Concurrency/AsyncMutex.h"

#include "Concurrency/detail/Park.h"

namespace Concurrency {

AsyncMutex::AsyncMutex() = default;

AsyncMutex::~AsyncMutex() {
  std::deque<std::shared_ptr<detail::Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter->discard();
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  bool acquired = false;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {  // nobody waits while the mutex is free: taking it keeps FIFO order
      locked_ = true;
      acquired = true;
    }
  }
  if (!acquired) {
    // Not interruptible: the waiter keeps its place even when its task is cancelled.
    auto hand = [this](std::shared_ptr<detail::Waiter> waiter) {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        return false;
      }
      waiters_.push_back(std::move(waiter));
      return true;
    };
    co_await detail::park(false, std::move(hand));
  }
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::tryLock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::isLocked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t AsyncMutex::waiterCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& waiter : waiters_) count += waiter->isPending() ? 1 : 0;
  return count;
}

void AsyncMutex::unlock() {
  // Hands the lock straight to the oldest waiter still parked; a waiter whose context was shut
  // down is skipped.
  for (;;) {
    std::shared_ptr<detail::Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    if (next->wake(false)) return;
  }
}

}  // namespace Concurrency
