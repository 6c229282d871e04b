#pragma once

// Ends the process the way returning from `main` does while another thread keeps using
// something process-wide, as a program built on our libraries may: a client connection or an
// offloaded call still describing an error when `main` returns.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <unistd.h>

#include "TestSupport/Polling.h"

namespace PellixTesting {

namespace detail {

// Plain atomics: nothing here is taken apart at exit.
struct UseAtExit {
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> uses{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> stopped{false};
};
inline UseAtExit useAtExit;

// Runs after the exit handlers of every other static object of the program: it waits until the
// thread has gone through `use` once more from start to end, then lets it stop, so that the
// exit's own last steps (the leak check among them) find no busy thread.
inline void afterTheExitHandlers() {
  auto& state = useAtExit;
  if (!state.armed.exchange(false)) return;
  const std::uint64_t seen = state.uses.load();
  if (!eventually([&] { return state.uses.load() >= seen + 2; })) {
    std::fputs("the thread did not get through its use after the exit handlers ran\n", stderr);
    ::_exit(3);
  }
  state.stop.store(true);
  if (!eventually([&] { return state.stopped.load(); })) ::_exit(4);
}

// Made before any other static object of the program (the lowest priority a program may ask
// for), so its exit handler is registered first and runs last, after those objects were taken
// apart.
struct LateExitHandler {
  LateExitHandler() { std::atexit(&afterTheExitHandlers); }
};
__attribute__((init_priority(101))) static LateExitHandler lateExitHandler;

}  // namespace detail

/// The body of the death test below: `prepare` runs, then a thread calls `use` over and over
/// while the process exits with status 0. Once every static object's exit handler has run, the
/// process waits for one more whole `use` before it ends.
[[noreturn]] inline void exitWhileInUse(const std::function<void()>& use, const std::function<void()>& prepare) {
  auto& state = detail::useAtExit;
  if (prepare) prepare();
  std::thread([use, &state] {
    while (!state.stop.load()) {
      use();
      state.uses.fetch_add(1);
    }
    state.stopped.store(true);
  }).detach();
  if (!eventually([&] { return state.uses.load() >= 1; })) ::_exit(2);
  state.armed.store(true);
  std::exit(0);
}

/// Fails when a thread that keeps calling `use` while the process exits meets something the exit
/// handlers took apart; `prepare` runs first, as a program's `main` does. Runs in a child process;
/// AddressSanitizer (the sanitizer leg) reports the use of freed memory and ends the child with a
/// failing status, and a thread stuck in `use` fails it too.
inline void expectUsableWhileExiting(const std::function<void()>& use, const std::function<void()>& prepare = {}) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWhileInUse(use, prepare), ::testing::ExitedWithCode(0), "");
}

}  // namespace PellixTesting
