#pragma once

// The PCAN-USB transport seam and its libusb implementation live in the platform layer, which all
// three USB drivers share; these names are the driver's view of them.
#include "Platform/USBTransport.h"

namespace PCANUSB {

using USBBulkTransport = Platform::USBBulkTransport;
using IOUSBHostTransport = Platform::IOUSBHostTransport;

}  // namespace PCANUSB
