/*
 * Provides time and cancellable sleeps from the system clocks or from values set by hand. A manual
 * sleep parks a waiter with an end time in a list, and moving monotonic time forward takes out the
 * waiters that are due and wakes them. One mutex guards the manual times, the list and the record
 * of requests, and waiters are woken or discarded after it is released. Wall time ends no sleep.
 */
#include "Concurrency/Clock.h"

#include "Concurrency/Task.h"
#include "Concurrency/Immortal.h"
#include "Concurrency/detail/Park.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace Concurrency {

Clock::~Clock() = default;

Clock& Clock::system() {
  static Immortal<SystemClock> clock;
  return clock.get();
}

std::uint64_t SystemClock::monotonicNanoseconds() const {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The cast comes first so that the product is computed in 64 unsigned bits: 5 s and 20 ns give
  // 5000000020.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

double SystemClock::wallSeconds() const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

asio::awaitable<bool> SystemClock::sleepFor(std::chrono::nanoseconds duration) {
  // The qualifier is needed: a bare sleepFor would find this member first and call itself without
  // end.
  return Concurrency::sleepFor(duration);
}

namespace {
std::uint64_t saturatingAdd(std::uint64_t base, std::chrono::nanoseconds duration) {
  const auto step = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  // Comparing with the room left avoids wrapping: 10 added to a base 5 below the maximum gives the
  // maximum. A negative duration counts as 0.
  return step > std::numeric_limits<std::uint64_t>::max() - base ? std::numeric_limits<std::uint64_t>::max()
                                                                 : base + step;
}
}  // namespace

ManualClock::ManualClock(std::uint64_t monotonicNanoseconds, double wallSeconds)
    : monotonic_(monotonicNanoseconds), wall_(wallSeconds) {}

ManualClock::~ManualClock() {
  std::vector<Sleeper> sleepers;
  {
    std::lock_guard lock(mutex_);
    sleepers.swap(sleepers_);
  }
  for (auto& sleeper : sleepers) sleeper.waiter->discard();
}

std::uint64_t ManualClock::monotonicNanoseconds() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

double ManualClock::wallSeconds() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

asio::awaitable<bool> ManualClock::sleepFor(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the checks below, so requestedSleeps also lists sleeps that were cancelled
    // beforehand or had no positive duration.
    requested_.push_back(duration);
  }
  if (co_await detail::coroutineCancelled()) co_return false;
  if (duration <= std::chrono::nanoseconds::zero()) co_return true;
  auto hand = [this, duration](std::shared_ptr<detail::Waiter> waiter) {
    {
      std::lock_guard lock(mutex_);
      // Sleepers no longer pending, such as cancelled ones, are removed here, which keeps the list
      // from growing with them.
      std::erase_if(sleepers_, [](const Sleeper& sleeper) { return !sleeper.waiter->isPending(); });
      // The end is fixed at parking, under the same lock as advance: at time 100 a sleep of 50
      // ends at 150, and earlier advances don't count.
      sleepers_.push_back({saturatingAdd(monotonic_, duration), std::move(waiter)});
    }
    changed_.notify_all();
    return true;
  };
  const bool cancelled = co_await detail::park(true, std::move(hand));
  co_return !cancelled;
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(mutex_);
    monotonic_ = saturatingAdd(monotonic_, duration);
    wall_ += static_cast<double>(std::max<std::int64_t>(duration.count(), 0)) / 1e9;
  }
  wakeDue();
}

void ManualClock::setMonotonicNanoseconds(std::uint64_t value) {
  {
    std::lock_guard lock(mutex_);
    monotonic_ = std::max(monotonic_, value);
  }
  wakeDue();
}

void ManualClock::setWallSeconds(double value) {
  std::lock_guard lock(mutex_);
  wall_ = value;
}

std::size_t ManualClock::pendingSleeps() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                                [](const Sleeper& sleeper) { return sleeper.waiter->isPending(); }));
}

bool ManualClock::waitForPendingSleeps(std::size_t count, std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so sleeps can register meanwhile; a count of 0 succeeds at once.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& sleeper) {
             return sleeper.waiter->isPending();
           })) >= count;
  });
}

std::vector<std::chrono::nanoseconds> ManualClock::requestedSleeps() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void ManualClock::wakeDue() {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(mutex_);
    // An end equal to the current time is due: at 150, a sleeper until 150 is taken and one until
    // 200 stays.
    auto firstDue = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                          [&](const Sleeper& sleeper) { return sleeper.until > monotonic_; });
    due.assign(std::make_move_iterator(firstDue), std::make_move_iterator(sleepers_.end()));
    sleepers_.erase(firstDue, sleepers_.end());
  }
  // Wakes go out by end time, not by parking order; equal ends keep the order in which they
  // parked, since both the partition and this sort are stable.
  std::stable_sort(due.begin(), due.end(), [](const Sleeper& a, const Sleeper& b) { return a.until < b.until; });
  for (auto& sleeper : due) sleeper.waiter->wake(false);
  changed_.notify_all();
}

}  // namespace Concurrency
