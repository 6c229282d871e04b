#pragma once

// What the golden tests of pellixctl share: the tool under test and its failure shape.

#include <string>

#include "TestSupport/ToolProcess.h"

namespace CLITesting {

inline const std::string tool = PELLIXCTL_PATH;

/// What pellixctl gives for a failed command: nothing on standard output, the message on
/// standard error, exit status 1.
inline PellixTesting::ToolResult failure(const std::string& message) {
  return {"", "pellixctl: " + message + "\n", 1};
}

}  // namespace CLITesting
