/*
 * Explains to a user why an attached USB device does not show up as a CAN adapter. The caller
 * supplies the attached devices; they are grouped by two known identities, and each group found
 * becomes a hint that can write its own localised text.
 */
#include "Rundle/CANDiscoveryHint.h"

#include "CANCore/CANLocalization.h"
#include "Rundle/Strings.h"

namespace Rundle {

using CANCore::CANLocalization;

// classify tests these same two constants; a further kind has to be added in both places.
std::vector<AdapterChannel::USBDeviceID> CANDiscoveryHint::recognisedDeviceIDs() { return {stm32DFU, ch340Serial}; }

std::vector<CANDiscoveryHint> CANDiscoveryHint::classify(const std::vector<USBDeviceIdentity>& attachedUSBDevices) {
  // Each call walks the whole list, so hints follow the order of the kinds, not of the devices:
  // CH340, STM32, CH340 gives an STM32 hint with one device, then a CH340 hint with two.
  auto collect = [&](const AdapterChannel::USBDeviceID& id) {
    std::vector<USBDeviceIdentity> found;
    for (const auto& device : attachedUSBDevices) {
      if (device.vendorID == id.vendor && device.productID == id.product) found.push_back(device);
    }
    return found;
  };
  std::vector<CANDiscoveryHint> hints;
  if (auto dfu = collect(stm32DFU); !dfu.empty()) hints.push_back(stm32InDFUMode(std::move(dfu)));
  if (auto bridges = collect(ch340Serial); !bridges.empty()) hints.push_back(unsupportedSerialAdapter(std::move(bridges)));
  return hints;
}

std::optional<CANDiscoveryHint> CANDiscoveryHint::diagnose(const std::vector<CANCore::CANDeviceInfo>& canDevices,
                                                           const std::vector<USBDeviceIdentity>& attachedUSBDevices) {
  if (!canDevices.empty()) return std::nullopt;
  auto hints = classify(attachedUSBDevices);
  if (hints.empty()) return std::nullopt;
  return std::move(hints.front());
}

std::string CANDiscoveryHint::message() const {
  const bool dfu = kind == Kind::stm32InDFUMode;
  const AdapterChannel::USBDeviceID id = dfu ? stm32DFU : ch340Serial;

  std::string list = CANLocalization::fill("USB %04X:%04X", id.vendor, id.product);
  std::string locations;
  for (const auto& device : devices) {
    // A device without a location is left out of the list but still counts in the sentence.
    if (!device.locationID) continue;
    if (!locations.empty()) locations += ", ";
    locations += CANLocalization::fill("0x%08X", *device.locationID);
  }
  if (!locations.empty()) list += ", location " + locations;

  const auto domain = Strings::domain;
  const std::string explanation = CANLocalization::text(domain, dfu ? Strings::stm32Explanation : Strings::ch340Explanation);
  std::string sentence;
  if (devices.size() == 1) {
    sentence = CANLocalization::format(domain, dfu ? Strings::stm32One : Strings::ch340One, list);
  } else {
    // Reached for any count but one, zero included. The count goes first and the list second,
    // matching %1$d and %2$@.
    sentence = CANLocalization::format(domain, dfu ? Strings::stm32Several : Strings::ch340Several,
                                       static_cast<std::int64_t>(devices.size()), list);
  }
  return sentence + " " + explanation;
}

}  // namespace Rundle
