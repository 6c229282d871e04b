#pragma once

// Small helpers shared by the concurrency tests.

#include "Concurrency/Executor.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace ConcurrencyTests {

// Generous bound used only to detect hangs.
inline constexpr auto hangTimeout = std::chrono::seconds(20);

// Runs `coroutine` (a callable returning an awaitable) on `executor` and blocks for its result.
template <class F>
auto runBlocking(const Concurrency::Executor& executor, F coroutine) {
  auto future = asio::co_spawn(executor, std::move(coroutine), asio::use_future);
  if (future.wait_for(hangTimeout) != std::future_status::ready) throw std::runtime_error("coroutine hung");
  return future.get();
}

// Polls `condition` until true or the hang bound passes.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + hangTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ConcurrencyTests
