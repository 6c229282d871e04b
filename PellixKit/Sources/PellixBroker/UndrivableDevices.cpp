#include "PellixBroker/UndrivableDevices.h"

#include "PellixBroker/ModuleStrings.h"

namespace PellixBroker {

std::string UndrivableDevice::summary() const {
  switch (kind) {
    case Kind::firmwareUpdateMode:
      return modulePlural("%lld devices are in firmware-update mode (DFU)", count);
    case Kind::unsupportedSerialAdapter:
      break;
  }
  return modulePlural("%lld USB-serial devices are attached that Pellix can’t drive", count);
}

std::vector<DiscoveryHint> UndrivableDevices::noDriverRegistry() { return {}; }

std::vector<UndrivableDevice> UndrivableDevices::attached(const HintSource& source) {
  std::vector<UndrivableDevice> result;
  if (!source) return result;
  for (const auto& hint : source()) {
    UndrivableDevice device;
    device.kind = hint.kind == DiscoveryHint::Kind::stm32InDFUMode ? UndrivableDevice::Kind::firmwareUpdateMode
                                                                    : UndrivableDevice::Kind::unsupportedSerialAdapter;
    device.count = static_cast<std::int64_t>(hint.devices.size());
    device.message = hint.message;
    result.push_back(std::move(device));
  }
  return result;
}

}  // namespace PellixBroker
