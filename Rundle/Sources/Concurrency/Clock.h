#pragma once

// Injectable clocks: real time in production, time set by hand in tests.

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Concurrency {

namespace detail {
class Waiter;
}

/// The time source of a component. Give components a `Clock&` (default `Clock::system()`) so
/// tests can drive time and delay sequences with a `ManualClock` without waiting.
class Clock {
 public:
  virtual ~Clock();

  /// Monotonic nanoseconds: host uptime (CLOCK_MONOTONIC).
  virtual std::uint64_t monotonicNanoseconds() const = 0;

  /// Wall-clock time: seconds since 1970-01-01 UTC.
  virtual double wallSeconds() const = 0;

  /// Sleeps for `duration` of this clock's time, in a coroutine. True when the time passed;
  /// false at once or early when the awaiting task is or becomes cancelled.
  virtual asio::awaitable<bool> sleepFor(std::chrono::nanoseconds duration) = 0;

  /// The process's real clock (a SystemClock).
  static Clock& system();
};

/// The real clocks: CLOCK_MONOTONIC, CLOCK_REALTIME and steady timers.
class SystemClock final : public Clock {
 public:
  std::uint64_t monotonicNanoseconds() const override;
  double wallSeconds() const override;
  asio::awaitable<bool> sleepFor(std::chrono::nanoseconds duration) override;
};

/// A clock for tests: time stands still until the test sets or advances it. Sleeps end when
/// `advance`/`setMonotonicNanoseconds` moves monotonic time to or past their end (each resumes on
/// its own executor). Thread-safe. Must outlive its sleepers.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t monotonicNanoseconds = 0, double wallSeconds = 0);
  ~ManualClock() override;

  std::uint64_t monotonicNanoseconds() const override;
  double wallSeconds() const override;
  asio::awaitable<bool> sleepFor(std::chrono::nanoseconds duration) override;

  /// Moves both clocks forward by `duration` (negative is treated as zero) and wakes the sleeps
  /// that are due.
  void advance(std::chrono::nanoseconds duration);

  /// Sets monotonic time (may not go backwards: an earlier value is ignored); wakes due sleeps.
  void setMonotonicNanoseconds(std::uint64_t value);

  /// Sets wall time (may go anywhere; sleeps are unaffected).
  void setWallSeconds(double value);

  /// Sleeps waiting now.
  std::size_t pendingSleeps() const;

  /// Blocks until at least `count` sleeps are waiting, or `timeout` passes (false). Lets a test
  /// wait until the code under test has started its next delay.
  bool waitForPendingSleeps(std::size_t count,
                            std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) const;

  /// Every duration passed to `sleepFor`, in call order (the delay sequence).
  std::vector<std::chrono::nanoseconds> requestedSleeps() const;

 private:
  struct Sleeper {
    std::uint64_t until = 0;
    std::shared_ptr<detail::Waiter> waiter;
  };
  void wakeDue();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t monotonic_ = 0;
  double wall_ = 0;
  std::vector<Sleeper> sleepers_;
  std::vector<std::chrono::nanoseconds> requested_;
};

}  // namespace Concurrency
