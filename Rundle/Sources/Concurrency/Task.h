#pragma once

// Background tasks: coroutines with a lasting cancellation flag.

#include "Concurrency/Executor.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace Concurrency {

namespace detail {
struct TaskState;
}

/// A handle to a coroutine spawned with a cancellation signal. Copies share the task; dropping
/// every handle neither cancels nor joins it.
///
/// Cancellation is a lasting flag: once `cancel()` ran, the task's own sleeps (`sleepFor`,
/// `Clock::sleepFor`) and stream waits (`AsyncStream::nextAsync`) end at once, now and later,
/// and `isTaskCancelled()` is true inside it. Nothing else is interrupted: the task runs with
/// `throw_if_cancelled(false)`, so its clean-up (closing a channel, awaiting a mutex, offloaded
/// calls, `Task::join`) runs to completion.
class Task {
 public:
  /// An empty handle (no task): cancel() does nothing, isFinished() is true, wait() returns.
  Task() = default;

  /// Spawns `body` on `executor`. `body` is `asio::awaitable<void>()` or
  /// `asio::awaitable<void>(Task self)` (a handle to the task itself). It is kept alive until
  /// the coroutine ends and destroyed then. A strand executor is used as it is; any other
  /// executor gets a new strand of its own (cancellation is delivered on it).
  template <class F>
  static Task spawn(const Executor& executor, F&& body) {
    auto holder = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
    if constexpr (std::is_invocable_v<std::decay_t<F>&, Task>) {
      return spawnErased(executor, [holder](Task self) { return (*holder)(std::move(self)); });
    } else {
      return spawnErased(executor, [holder](Task) { return (*holder)(); });
    }
  }

  /// Asks the task to stop: sets the lasting flag and wakes its current sleep or stream wait.
  /// From any thread, also from inside the task; idempotent.
  void cancel() const;

  bool isCancelled() const noexcept;

  /// True once the coroutine returned (or threw).
  bool isFinished() const noexcept;

  /// Blocks the calling thread until the task finished. Never call it on a thread the task
  /// needs to run (its strand's only thread).
  void wait() const;

  /// As `wait()`, giving up at `deadline`: true when the task finished.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

  /// Awaits the end of the task. Not interrupted by the awaiting coroutine's own cancellation
  /// (awaiting a cancelled child is clean-up).
  asio::awaitable<void> join() const;

  /// The exception the body ended with, if any (null otherwise or while it runs).
  std::exception_ptr exception() const;

  /// The strand the task runs on, while it runs. Throws std::logic_error for an empty handle or a
  /// finished task (the strand is released then: a handle may outlive its runtime).
  Strand strand() const;

  bool isValid() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return isValid(); }

  /// True when both handles refer to the same task.
  friend bool operator==(const Task& a, const Task& b) noexcept { return a.state_ == b.state_; }

 private:
  explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  static Task spawnErased(const Executor& executor, std::function<asio::awaitable<void>(Task)> body);

  std::shared_ptr<detail::TaskState> state_;
};

/// Inside a coroutine: true once its task (or whatever bound its cancellation slot) was
/// cancelled. Stays true.
asio::awaitable<bool> isTaskCancelled();

/// Sleeps for `duration` on a steady timer. True when the time passed; false at once or early
/// when the awaiting task is or becomes cancelled.
asio::awaitable<bool> sleepFor(std::chrono::nanoseconds duration);

/// As `sleepFor`, until `deadline`.
asio::awaitable<bool> sleepUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace Concurrency
