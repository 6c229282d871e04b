#pragma once

#include <functional>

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

}  // namespace PellixTesting
