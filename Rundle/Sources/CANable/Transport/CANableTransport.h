#pragma once

// The gs_usb transport seam and its libusb implementation live in the platform layer, which all
// three USB drivers share; these names are the driver's view of them.
#include "Platform/USBTransport.h"

namespace CANable {

using CANableTransport = Platform::CANableTransport;
using CANableUSBTransport = Platform::CANableUSBTransport;

}  // namespace CANable
