#pragma once
// Finding one bus among the broker's buses.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "CANCore/CANDevice.h"

namespace PellixCLI {

/// The first bus the broker at `path` announces that `accepts`, or nothing when none is
/// announced within `timeout` (counted from the start of the monitor, so connecting and any
/// launch of the application are inside it) or the broker ends the connection first.
std::optional<CANCore::CANDeviceInfo> discover(const std::string& path,
                                               const std::function<bool(const CANCore::CANDeviceInfo&)>& accepts,
                                               std::chrono::milliseconds timeout);

}  // namespace PellixCLI
