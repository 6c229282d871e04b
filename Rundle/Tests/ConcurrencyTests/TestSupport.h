#pragma once

// Small helpers shared by the concurrency tests.

#include <sys/syscall.h>
#include <unistd.h>

#include "Concurrency/Executor.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include "TestSupport/Polling.h"

namespace ConcurrencyTests {

// Generous bound used only to detect hangs.
inline constexpr auto hangTimeout = std::chrono::seconds(20);

// A deadline that only a hang passes.
inline auto soon() { return std::chrono::steady_clock::now() + hangTimeout; }

// Runs `coroutine` (a callable returning an awaitable) on `executor` and blocks for its result.
template <class F>
auto runBlocking(const Concurrency::Executor& executor, F coroutine) {
  auto future = asio::co_spawn(executor, std::move(coroutine), asio::use_future);
  if (future.wait_for(hangTimeout) != std::future_status::ready) throw std::runtime_error("coroutine hung");
  return future.get();
}

using PellixTesting::eventually;

// The calling thread's kernel id, for threadIsWaiting().
inline pid_t currentThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread is blocked in the kernel right now: on a lock or condition (futex) or in
// an event loop's wait (epoll). A thread that has just run up to a wait is seen there once it
// has really started waiting, with no guess at how long that takes.
inline bool threadIsWaiting(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;
  return number == SYS_futex || number == SYS_epoll_pwait
#ifdef SYS_epoll_wait
         || number == SYS_epoll_wait
#endif
      ;
}

}  // namespace ConcurrencyTests
