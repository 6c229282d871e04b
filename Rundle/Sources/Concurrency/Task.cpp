#include "Concurrency/Task.h"

#include "Concurrency/detail/Park.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <typeinfo>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Concurrency {

namespace detail {

struct TaskState {
  explicit TaskState(Strand s) : strand(std::move(s)) {}

  // The strand while the task runs: released when it finishes, since a strand must not outlive
  // its execution context and a handle may.
  std::optional<Strand> runningStrand() {
    std::lock_guard lock(mutex);
    return strand;
  }

  // Runs on the strand once the coroutine ended, or where its frame (or the never-started spawn)
  // is destroyed with its execution context. Only the first call counts.
  void complete(std::exception_ptr error) {
    std::vector<std::shared_ptr<Waiter>> joiners;
    std::function<asio::awaitable<void>(Task)> unusedBody;  // never started: destroyed outside the lock
    std::optional<Strand> released;
    {
      std::lock_guard lock(mutex);
      if (finished.load(std::memory_order_acquire)) return;
      released.swap(strand);
      this->error = error;
      finished.store(true, std::memory_order_release);
      joiners.swap(this->joiners);
      unusedBody.swap(body);
    }
    finishedChanged.notify_all();
    for (auto& joiner : joiners) joiner->wake(false);
  }

  void emitCancellation() { signal.emit(asio::cancellation_type::terminal); }

  std::optional<Strand> strand;      // guarded by mutex; empty once finished
  asio::cancellation_signal signal;  // used only on the strand
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  std::mutex mutex;  // guards strand, error, joiners, body
  std::condition_variable finishedChanged;
  std::exception_ptr error;
  std::vector<std::shared_ptr<Waiter>> joiners;
  std::function<asio::awaitable<void>(Task)> body;
};

}  // namespace detail

namespace {

Strand strandFor(const Executor& executor) {
  // Asio 1.22's any_executor::target<T>() does not check the type: compare target_type() first.
  if (executor.target_type() == typeid(Strand)) return *executor.target<Strand>();
  return asio::make_strand(executor);
}

}  // namespace

Task Task::spawnErased(const Executor& executor, std::function<asio::awaitable<void>(Task)> body) {
  const auto strand = strandFor(executor);
  auto state = std::make_shared<detail::TaskState>(strand);
  state->body = std::move(body);
  Task task(state);
  // Finishes the task if the spawn is destroyed before the coroutine ever started (its context
  // stopped and destroyed first).
  struct NeverStarted {
    explicit NeverStarted(std::shared_ptr<detail::TaskState> s) : state(std::move(s)) {}
    NeverStarted(NeverStarted&& other) noexcept = default;
    NeverStarted& operator=(NeverStarted&&) = delete;
    ~NeverStarted() {
      if (state) state->complete(nullptr);
    }
    std::shared_ptr<detail::TaskState> state;
  };
  // The coroutine is spawned from the strand itself: its first step onto the strand then runs at
  // once, with nothing to allocate where a failure could not be reported (Asio begins every
  // spawn with such a step). From elsewhere the spawn is posted there first, and a post that
  // finds no memory throws here, to the caller.
  auto spawn = [state, strand, neverStarted = NeverStarted(state)]() mutable {
    asio::co_spawn(
        strand,
        [state, neverStarted = std::move(neverStarted)]() -> asio::awaitable<void> {
          // Marks the task finished when this frame goes, also when it never resumes again because
          // its execution context was destroyed: waiting for the task then never hangs.
          struct Completion {
            std::shared_ptr<detail::TaskState> state;
            std::exception_ptr error;
            ~Completion() { state->complete(error); }
          } completion{state, nullptr};
          // Cancellation interrupts only this task's sleeps and stream waits; every other await,
          // clean-up included, runs as usual.
          co_await asio::this_coro::throw_if_cancelled(false);
          std::function<asio::awaitable<void>(Task)> body;  // released (with its captures) first
          {
            std::lock_guard lock(state->mutex);
            body.swap(state->body);
          }
          try {
            co_await body(Task(state));
          } catch (...) {
            completion.error = std::current_exception();
          }
        },
        asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
  };
  if (strand.running_in_this_thread()) {
    spawn();
  } else {
    asio::post(strand, std::move(spawn));
  }
  return task;
}

void Task::cancel() const {
  if (!state_ || state_->cancelled.exchange(true)) return;
  const auto strand = state_->runningStrand();
  if (!strand) return;  // finished
  if (strand->running_in_this_thread()) {
    state_->emitCancellation();
  } else {
    asio::post(*strand, [state = state_] { state->emitCancellation(); });
  }
}

bool Task::isCancelled() const noexcept {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

bool Task::isFinished() const noexcept {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

void Task::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->finishedChanged.wait(lock, [&] { return state_->finished.load(std::memory_order_acquire); });
}

bool Task::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->finishedChanged.wait_until(lock, deadline,
                                            [&] { return state_->finished.load(std::memory_order_acquire); });
}

asio::awaitable<void> Task::join() const {
  if (!state_) co_return;
  auto state = state_;
  auto hand = [state](std::shared_ptr<detail::Waiter> waiter) {
    std::lock_guard lock(state->mutex);
    if (state->finished.load(std::memory_order_acquire)) return false;
    state->joiners.push_back(std::move(waiter));
    return true;
  };
  co_await detail::park(false, std::move(hand));  // named: see detail::park
}

std::exception_ptr Task::exception() const {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

Strand Task::strand() const {
  auto strand = state_ ? state_->runningStrand() : std::nullopt;
  if (!strand) throw std::logic_error("Task::strand(): the task is empty or finished");
  return *strand;
}

asio::awaitable<bool> isTaskCancelled() {
  co_return co_await detail::coroutineCancelled();
}

asio::awaitable<bool> sleepUntil(std::chrono::steady_clock::time_point deadline) {
  if (co_await detail::coroutineCancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !error;
}

asio::awaitable<bool> sleepFor(std::chrono::nanoseconds duration) {
  using Steady = std::chrono::steady_clock;
  const auto now = Steady::now();
  const auto wanted = std::chrono::duration_cast<Steady::duration>(std::max(duration, std::chrono::nanoseconds(0)));
  const auto deadline = wanted > Steady::time_point::max() - now ? Steady::time_point::max() : now + wanted;
  co_return co_await sleepUntil(deadline);
}

}  // namespace Concurrency
