#pragma once

#include <exception>

namespace Platform {

/// Thrown by a blocking read whose stop token was triggered: the caller gave up, nothing failed.
struct OperationCancelled : std::exception {
  const char* what() const noexcept override { return "operation cancelled"; }
};

}  // namespace Platform
