#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace Concurrency {

/// One value handed from one side to threads that wait for it: the first offer is kept, later
/// offers are dropped. A mutex and a condition variable, so that thread checkers see the
/// hand-over. Any thread; usually shared by both sides.
template <class T>
class OneShot {
 public:
  /// True when `value` was the first offer and was kept.
  bool offer(T value) {
    {
      std::lock_guard guard(mutex_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    ready_.notify_all();
    return true;
  }

  /// The value if it was offered, without waiting.
  std::optional<T> value() const {
    std::lock_guard guard(mutex_);
    return value_;
  }

  /// Waits for the value.
  T wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  /// The value, or absent when `timeout` passed first.
  template <class Duration>
  std::optional<T> waitFor(Duration timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

}  // namespace Concurrency
