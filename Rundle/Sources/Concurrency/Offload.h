#pragma once

// Running blocking calls off the runtime's threads.

#include "Concurrency/detail/Park.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace Concurrency {

namespace detail {
/// Runs `job` on the offload pool: an idle thread if there is one, else a new thread. Never
/// queues behind busy threads; idle threads end after a few seconds.
void runBlocking(std::function<void()> job);
}  // namespace detail

/// Runs `job` on the offload pool and returns at once, for callers that are not coroutines (the
/// job reports its own result). What it throws is dropped.
inline void offloadDetached(std::function<void()> job) { detail::runBlocking(std::move(job)); }

/// Threads of the offload pool now (busy and idle), and busy ones. For tests and diagnostics.
struct OffloadPoolStats {
  std::size_t threads = 0;
  std::size_t busy = 0;
  bool operator==(const OffloadPoolStats&) const = default;
};
OffloadPoolStats offloadPoolStats();

/// Runs `blockingCall()` on a thread of the offload pool (which grows on demand, so a long call
/// never delays another) and resumes the awaiting coroutine on its own executor (its strand)
/// with the result, or rethrows what the call threw. The call always runs to completion: a
/// cancellation of the awaiting task does not interrupt it (cancel through the call's object,
/// e.g. close the channel). Safe at process exit: a call still running does not hold exit up.
///
/// g++ 12 destroys a temporary closure twice when it is created inside a co_await expression and
/// captures something with a destructor (a shared_ptr, a string): write
/// `auto call = [self] { ... }; co_await offload(std::move(call));`, not the lambda inline.
/// Captures by reference, `this` or plain values are unaffected.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offload(F&& blockingCall) {
  using Result = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<Result>, "offload returns values, not references");
  struct Box {
    explicit Box(F&& f) : call(std::in_place, std::forward<F>(f)) {}
    std::optional<std::decay_t<F>> call;  // destroyed on the pool thread right after the call
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> value{};
    std::exception_ptr error;
  };
  auto box = std::make_shared<Box>(std::forward<F>(blockingCall));
  // Named, not a temporary inside the co_await expression: g++ 12 destroys such temporaries twice.
  auto hand = [box](std::shared_ptr<detail::Waiter> waiter) {
    detail::runBlocking([box, waiter = std::move(waiter)]() mutable {
      try {
        if constexpr (std::is_void_v<Result>) {
          std::invoke(*box->call);
        } else {
          box->value.emplace(std::invoke(*box->call));
        }
      } catch (...) {
        box->error = std::current_exception();
      }
      // The call and its captures are gone before the awaiting coroutine resumes.
      box->call.reset();
      box.reset();
      waiter->wake(false);
    });
    return true;
  };
  co_await detail::park(false, std::move(hand));
  if (box->error) std::rethrow_exception(box->error);
  if constexpr (!std::is_void_v<Result>) {
    Result result = std::move(*box->value);
    co_return result;
  }
}

}  // namespace Concurrency
