#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "CANCore/CANError.h"
#include "CANCore/CANFrame.h"
#include "TestSupport/Errors.h"

namespace AdapterTesting {

/// The next event of a device's stream, or nothing once it ended or after `wait` (a hang).
template <typename Device>
std::optional<CANCore::CANEvent> nextEvent(Device& device, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  return device.events()->next(std::chrono::steady_clock::now() + wait);
}

using PellixTesting::errorOf;

/// Collects the lines of a device's receive dump; `sink()` goes into its environment.
class DebugDump {
 public:
  DebugDump() = default;
  DebugDump(const DebugDump&) = delete;
  DebugDump& operator=(const DebugDump&) = delete;

  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard guard(lock_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace AdapterTesting
