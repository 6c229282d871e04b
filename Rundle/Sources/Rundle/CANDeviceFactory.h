#pragma once

#include <memory>

#include "CANCore/CANChannel.h"
#include "CANCore/CANDevice.h"

namespace Rundle {

/// Opens the driver that serves the device's USB vendor and product and returns its channel,
/// open and not started. Only the identity chooses the driver; the whole info goes to the
/// driver's open. Throws `CANException`: `notSupported("no driver for USB %04X:%04X")` when no
/// driver serves the identity, or the driver's own error unchanged. Runs on the caller's thread
/// for as long as the driver's open takes; keeps no state.
std::unique_ptr<CANCore::CANChannel> openChannel(const CANCore::CANDeviceInfo& info);

}  // namespace Rundle
