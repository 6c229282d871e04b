#pragma once
// The timers a catalog waits on: Qt timers on the main thread, or timers a test moves by hand.

#include <chrono>
#include <functional>
#include <memory>

namespace PellixUI {

/// A started timer; destroying it cancels it.
class PendingTimer {
 public:
  virtual ~PendingTimer() = default;
};

class CatalogTimers {
 public:
  virtual ~CatalogTimers() = default;
  /// Runs `action` once on the main thread after `delay`, unless the handle is dropped first.
  virtual std::unique_ptr<PendingTimer> schedule(std::chrono::milliseconds delay, std::function<void()> action) = 0;

  /// Precise single-shot QTimers of the thread that schedules (the main thread).
  static std::shared_ptr<CatalogTimers> qt();
};

}  // namespace PellixUI
