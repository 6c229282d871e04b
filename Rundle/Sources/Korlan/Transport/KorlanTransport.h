#pragma once

// The Korlan transport seam and its libusb implementation live in the platform layer, which all
// three USB drivers share; these names are the driver's view of them.
#include "Platform/USBTransport.h"

namespace Korlan {

using KorlanTransport = Platform::KorlanTransport;
using KorlanUSBTransport = Platform::KorlanUSBTransport;

}  // namespace Korlan
