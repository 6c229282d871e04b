#pragma once
// A scheduler for BrokerService that runs its work only when a test says so.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "PellixApp/BrokerService.h"

namespace PellixAppTesting {

/// Runs scheduled work only when the test says so.
class ManualScheduler {
 public:
  struct Entry {
    std::chrono::milliseconds delay;
    std::function<void()> work;
    std::weak_ptr<void> token;
    /// The hand-stepped time at which the work was scheduled.
    std::chrono::milliseconds at{0};
  };

  PellixApp::BrokerService::Scheduler scheduler() {
    return [this](std::chrono::milliseconds delay, std::function<void()> work) -> std::shared_ptr<void> {
      auto token = std::make_shared<int>(0);
      entries_.push_back({delay, std::move(work), token, now_});
      return token;
    };
  }
  /// Steps the time on by `by` and runs the wanted work of this delay that falls due by then, in
  /// the order it falls due; work of other delays (the poll) is left alone.
  void advance(std::chrono::milliseconds by, std::chrono::milliseconds delay) {
    now_ += by;
    while (true) {
      Entry* due = nullptr;
      for (auto& entry : entries_)
        if (entry.delay == delay && !entry.token.expired() && entry.at + entry.delay <= now_ &&
            (!due || entry.at < due->at))
          due = &entry;
      if (!due) return;
      auto work = due->work;
      due->token.reset();
      work();
    }
  }
  /// Work of this delay that is still wanted (its token alive).
  std::size_t pending(std::chrono::milliseconds delay) const {
    std::size_t count = 0;
    for (const auto& entry : entries_)
      if (entry.delay == delay && !entry.token.expired()) ++count;
    return count;
  }
  /// Runs the newest wanted work of this delay; false when there is none.
  bool fire(std::chrono::milliseconds delay) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->delay == delay && !it->token.expired()) {
        auto work = it->work;
        it->token.reset();
        work();
        return true;
      }
    return false;
  }

 private:
  std::vector<Entry> entries_;
  std::chrono::milliseconds now_{0};
};

}  // namespace PellixAppTesting
