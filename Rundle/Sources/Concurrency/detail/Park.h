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
#include <utility>

namespace Concurrency::detail {

/// One parked coroutine. Woken at most once: `wake` posts its resumption to the coroutine's
/// own executor (from a thread inside a RunHere scope it dispatches it, see RunHere). When the
/// coroutine's execution context shuts down first, the parked coroutine is destroyed instead
/// (`discard`) and later wakes do nothing.
class Waiter {
 public:
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void post(bool cancelled) = 0;
    /// As `post`, but runs the coroutine here when its executor allows (see RunHere).
    virtual void dispatch(bool cancelled) = 0;
  };

  /// Resumes the coroutine (the wait returns `cancelled`). True when this call resumed it;
  /// false when it had been woken or discarded before.
  bool wake(bool cancelled);

  /// Destroys the parked coroutine without resuming it.
  void discard();

  /// True while parked (not yet woken or discarded). Lock-free, so owners may ask under their
  /// own lock.
  bool isPending() const noexcept { return pending_.load(std::memory_order_acquire); }

  void arm(std::unique_ptr<Resumer> resumer);

 private:
  std::mutex mutex_;
  std::unique_ptr<Resumer> resumer_;
  std::atomic<bool> pending_{false};
};

/// Registers `waiter` with the execution context it will resume on, so that the context's
/// shutdown destroys it rather than leaving a dangling resumption. False when the context is
/// already shutting down.
bool registerWaiter(asio::execution_context& context, const std::shared_ptr<Waiter>& waiter);

template <class Handler>
class ResumerFor final : public Waiter::Resumer {
 public:
  explicit ResumerFor(Handler handler) : handler_(std::move(handler)) {}
  void post(bool cancelled) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), cancelled]() mutable { std::move(handler)(cancelled); });
  }
  void dispatch(bool cancelled) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::dispatch(executor, [handler = std::move(handler_), cancelled]() mutable { std::move(handler)(cancelled); });
  }

 private:
  Handler handler_;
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
/// Parks the calling coroutine. `hand(std::shared_ptr<Waiter>)` is called once with the armed
/// waiter and gives it to its owner; it returns false when the wait is not needed any more (the
/// coroutine then resumes at once). When `interruptible`, a cancellation of the coroutine (now
/// or while parked) ends the wait. Returns true when the wait ended by cancellation.
template <class Hand>
asio::awaitable<bool> park(bool interruptible, Hand hand) {
  if (interruptible && co_await coroutineCancelled()) co_return true;
  auto waiter = std::make_shared<Waiter>();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto& context = asio::query(executor, asio::execution::context);
        waiter->arm(std::make_unique<ResumerFor<decltype(handler)>>(std::move(handler)));
        if (!registerWaiter(context, waiter)) {
          waiter->discard();
          return;
        }
        if (interruptible && slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            if (auto parked = weak.lock()) parked->wake(true);
          });
        }
        if (!hand(waiter)) waiter->wake(false);
      },
      asio::use_awaitable);
}

}  // namespace Concurrency::detail
