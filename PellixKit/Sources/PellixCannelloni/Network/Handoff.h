#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace PellixCannelloni::Network {

/// One value handed from the network side to a waiting thread (a mutex and a condition
/// variable, so that thread checkers see the hand-over). Shared by both sides.
template <class T>
class Handoff {
 public:
  void set(T value) {
    {
      std::lock_guard guard(mutex_);
      if (value_) return;
      value_ = std::move(value);
    }
    ready_.notify_all();
  }
  /// The value, or absent when `timeout` passed first.
  template <class Duration>
  std::optional<T> waitFor(Duration timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }
  /// The value if it was set, without waiting.
  std::optional<T> peek() {
    std::lock_guard guard(mutex_);
    return value_;
  }
  T wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

}  // namespace PellixCannelloni::Network
