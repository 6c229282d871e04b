#pragma once

// Internal: parking a coroutine until another thread wakes it. Used by AsyncStream, AsyncMutex,
// Task::join, ManualClock and offload. Not part of the public interface.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace Concurrency::detail {

/// One parked coroutine. Woken at most once: `wake` posts its resumption to the coroutine's
/// own executor (from a thread inside a RunHere scope it dispatches it, see RunHere). A wake that
/// comes before the coroutine is armed (it was handed over first) is kept and resumes it as soon
/// as it is. When the coroutine's execution context shuts down first, the parked coroutine is
/// destroyed instead (`discard`) and later wakes do nothing.
///
/// Waking never throws and never loses the wake: when there is no memory to post the resumption,
/// the parked handler stays with the waiter and the resumption is posted again, a little later,
/// by a thread kept for that, until it goes through (or the context shuts down). The handler is
/// only ever given to the executor by the posted resumption itself, so a post that fails halfway
/// never destroys the coroutine.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  /// What is posted to the parked handler's executor: it runs the handler there. Holds only the
  /// waiter, so that dropping it (a post that failed) leaves the handler where it was.
  struct Resumption {
    std::shared_ptr<Waiter> waiter;
    void operator()() const;
  };

  struct Resumer {
    virtual ~Resumer() = default;
    /// Posts `resumption` to the parked handler's executor (may allocate, and throw).
    virtual void post(Resumption resumption) = 0;
    /// As `post`, but runs it here when the executor allows (see RunHere).
    virtual void dispatch(Resumption resumption) = 0;
    /// Runs the parked handler (on its executor: called by the resumption posted there).
    virtual void resume(bool cancelled) = 0;
  };

  /// Resumes the coroutine (the wait returns `cancelled`). True when this call resumed it, or
  /// will once it is armed; false when it had been woken or discarded before. Never throws.
  bool wake(bool cancelled) noexcept;

  /// Destroys the parked coroutine without resuming it; one armed later is destroyed at once.
  void discard();

  /// True until woken or discarded. Lock-free, so owners may ask under their own lock.
  bool isPending() const noexcept { return pending_.load(std::memory_order_acquire); }

  /// How a wake before arming ended the wait (nullopt while there was none).
  std::optional<bool> wokenEarly();

  /// Parks the coroutine behind `resumer`. Never throws: a wake that came first is posted at
  /// once (or retried, as any wake), and a discarded waiter destroys the coroutine.
  void arm(std::unique_ptr<Resumer> resumer) noexcept;

  /// Made before the coroutine suspends: everything a wake needs that can be had in advance.
  /// Throws when it cannot be had (the wait then never begins).
  Waiter();

 private:
  friend class OwedWakes;

  // Posts the resumption (the lock held), or leaves it owed to the retrying thread.
  void postLocked() noexcept;
  // Posted to the executor: runs the parked handler, once.
  void resumeNow();
  // The retrying thread's attempt; true when it went through or is not needed any more.
  bool retryPost() noexcept;

  std::mutex mutex_;
  std::unique_ptr<Resumer> resumer_;
  std::optional<bool> early_;  // woken before armed: whether by cancellation
  std::optional<bool> woken_;  // woken once armed: whether by cancellation
  bool discarded_ = false;
  bool resumed_ = false;
  // A post that failed: the waiter is in the retrying thread's list (linked through itself, so
  // that being listed needs no memory), kept alive by the list.
  Waiter* nextOwed_ = nullptr;
  std::shared_ptr<Waiter> owedSelf_;
  std::atomic<bool> pending_{true};
};

/// Registers `waiter` with the execution context it will resume on, so that the context's
/// shutdown destroys it rather than leaving a dangling resumption. False when the context is
/// already shutting down.
bool registerWaiter(asio::execution_context& context, const std::shared_ptr<Waiter>& waiter);

/// The resumption of a coroutine parked with `Handler`, made before the coroutine suspends and
/// given the handler when it does.
template <class Handler>
class ResumerFor final : public Waiter::Resumer {
 public:
  void set(Handler handler) noexcept { handler_.emplace(std::move(handler)); }
  void post(Waiter::Resumption resumption) override {
    asio::post(asio::get_associated_executor(*handler_), std::move(resumption));
  }
  void dispatch(Waiter::Resumption resumption) override {
    asio::dispatch(asio::get_associated_executor(*handler_), std::move(resumption));
  }
  void resume(bool cancelled) override {
    auto handler = std::move(*handler_);
    handler_.reset();
    std::move(handler)(cancelled);
  }

 private:
  std::optional<Handler> handler_;
};

/// True when the running coroutine's cancellation state says it was cancelled.
inline asio::awaitable<bool> coroutineCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

/// g++ 12 destroys a temporary lambda (or brace-initialised aggregate) that has captures with
/// destructors twice when it is created inside a co_await expression: callers bind `hand` to a
/// named variable first and pass it moved.
///
/// Parks the calling coroutine. `hand(std::shared_ptr<Waiter>)` is called once with the waiter
/// and gives it to its owner, who may wake it from then on; it returns false when the wait is not
/// needed any more (the coroutine then goes on without parking). When `interruptible`, a
/// cancellation of the coroutine (now or while parked) ends the wait. Returns true when the wait
/// ended by cancellation.
///
/// Everything the wait needs memory for is had before the coroutine suspends (the suspension
/// itself must not fail: it runs where an exception ends the process), so that running out of
/// memory, and whatever `hand` throws, reaches the calling coroutine as an exception.
template <class Hand>
asio::awaitable<bool> park(bool interruptible, Hand hand) {
  if (interruptible && co_await coroutineCancelled()) co_return true;
  using Handler = typename asio::async_result<asio::use_awaitable_t<>, void(bool)>::handler_type;
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  auto waiter = std::make_shared<Waiter>();
  auto resumer = std::make_unique<ResumerFor<Handler>>();
  if (registerWaiter(context, waiter)) {
    asio::cancellation_slot slot;
    if (interruptible) {
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      slot = state.slot();
    }
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
        if (auto parked = weak.lock()) parked->wake(true);
      });
    }
    std::optional<bool> early;
    try {
      early = hand(waiter) ? waiter->wokenEarly() : std::optional<bool>(false);
    } catch (...) {
      if (slot.is_connected()) slot.clear();
      waiter->discard();
      throw;
    }
    if (early) {
      if (slot.is_connected()) slot.clear();
      waiter->discard();
      co_return *early;
    }
  } else {
    waiter->discard();  // the context is shutting down: the coroutine is destroyed
  }
  try {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [&](auto handler) {
          static_assert(std::is_same_v<decltype(handler), Handler>);
          resumer->set(std::move(handler));
          waiter->arm(std::move(resumer));
        },
        asio::use_awaitable);
  } catch (...) {
    // No memory to suspend: the coroutine was never parked.
    waiter->discard();
    throw;
  }
}

}  // namespace Concurrency::detail
