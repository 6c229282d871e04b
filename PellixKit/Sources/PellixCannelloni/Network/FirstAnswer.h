#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace PellixCannelloni::Network {

/// A result slot that keeps the first value offered; later offers are dropped. Any thread.
template <class T>
class FirstAnswer {
 public:
  /// True when `value` was the first offer and was kept.
  bool offer(T value) {
    std::lock_guard guard(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::optional<T> value() const {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace PellixCannelloni::Network
