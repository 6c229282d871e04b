#pragma once

// Named threads for blocking loops.

#include <pthread.h>

#include <cstddef>
#include <functional>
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

/// A thread with a stack of a chosen size (a `std::thread` gets the process default, 8 MiB of
/// address space on Linux, whatever it needs). Joined when destroyed, or detached when that
/// happens on the thread itself.
class SizedThread {
 public:
  SizedThread() noexcept = default;
  /// Starts `body()` on a new thread with a stack of `stackBytes` (at least the system's
  /// minimum). Throws std::system_error when the thread cannot be had, std::bad_alloc when
  /// there is no memory; `body` is then not run. An exception that leaves `body` ends the
  /// process, as with std::thread.
  SizedThread(std::size_t stackBytes, std::function<void()> body);
  ~SizedThread();

  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&& other) noexcept;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;

  bool joinable() const noexcept { return started_; }
  /// True when called on this thread itself.
  bool isCurrent() const noexcept;
  void join();
  void detach();

 private:
  /// Ends this object's hold on its thread, if any: joins it, or detaches it when called on it.
  void letGo() noexcept;

  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace Concurrency
