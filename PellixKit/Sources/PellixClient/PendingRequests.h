#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "Concurrency/OneShot.h"

namespace PellixClient {

/// The callers waiting for answers of one kind, oldest first. The oldest is answered first; when
/// the connection ends every caller gets the failure value, and so does every later one at once.
/// Any thread; answers are handed over outside the queue's lock.
template <class T>
class PendingRequests {
 public:
  using Slot = std::shared_ptr<Concurrency::OneShot<T>>;

  explicit PendingRequests(T failure = T{}) : failure_(std::move(failure)) {}

  /// A new caller at the back (already failed when the queue has failed).
  Slot add() {
    auto slot = std::make_shared<Concurrency::OneShot<T>>();
    bool failed;
    {
      std::lock_guard guard(mutex_);
      failed = failed_;
      if (!failed) slots_.push_back(slot);
    }
    if (failed) slot->offer(failure_);
    return slot;
  }

  /// Takes `slot` out unanswered (its request was not sent or was given up).
  void withdraw(const Slot& slot) {
    std::lock_guard guard(mutex_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (*it == slot) {
        slots_.erase(it);
        return;
      }
    }
  }

  /// Answers the oldest caller; false when nobody waits.
  bool answerOldest(T value) {
    Slot oldest;
    {
      std::lock_guard guard(mutex_);
      if (slots_.empty()) return false;
      oldest = std::move(slots_.front());
      slots_.pop_front();
    }
    oldest->offer(std::move(value));
    return true;
  }

  /// Answers every caller, now and later, with the failure value.
  void failAll() {
    std::deque<Slot> waiting;
    {
      std::lock_guard guard(mutex_);
      failed_ = true;
      waiting.swap(slots_);
    }
    for (auto& slot : waiting) slot->offer(failure_);
  }

 private:
  std::mutex mutex_;
  std::deque<Slot> slots_;
  const T failure_;
  bool failed_ = false;
};

}  // namespace PellixClient
