#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace PellixTesting {

/// Polls `condition` until it holds; false once `timeout` passed. The deadline is generous and
/// only turns a hang into a failure: it is never a speed check.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace PellixTesting
