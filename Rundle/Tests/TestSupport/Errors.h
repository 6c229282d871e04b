#pragma once

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "CANCore/CANError.h"

namespace PellixTesting {

/// The error `action` throws; a test failure (and `unsupportedPlatform`) when it throws none.
inline CANCore::CANError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const CANCore::CANException& e) {
    return e.error();
  }
  ADD_FAILURE() << "no error";
  return CANCore::CANError::unsupportedPlatform();
}

/// The error `action` throws, or nothing when it throws none (for calls that may succeed).
inline std::optional<CANCore::CANError> errorIfThrown(const std::function<void()>& action) {
  try {
    action();
  } catch (const CANCore::CANException& e) {
    return e.error();
  }
  return std::nullopt;
}

}  // namespace PellixTesting
