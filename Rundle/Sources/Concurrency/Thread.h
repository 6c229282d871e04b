#pragma once

// Named threads for blocking loops.

#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace Concurrency {

/// Names the calling thread (cut to 15 bytes, the kernel's limit). Never fails.
void setThreadName(std::string_view name);

/// The calling thread's name ("" when unknown).
std::string threadName();

/// Starts a `std::jthread` named `name` running `body(std::stop_token)` or `body()`.
/// The returned thread requests stop and joins when destroyed; never destroy it on itself.
template <class F>
std::jthread startThread(std::string name, F&& body) {
  return std::jthread([name = std::move(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
    setThreadName(name);
    if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
      body(std::move(stop));
    } else {
      body();
    }
  });
}

}  // namespace Concurrency
