#pragma once
// Attached USB devices that the system sees but no driver can drive.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace PellixBroker {

struct UndrivableDevice {
  enum class Kind { firmwareUpdateMode, unsupportedSerialAdapter };

  Kind kind = Kind::firmwareUpdateMode;
  std::int64_t count = 0;
  std::string message;  ///< the driver package's explanation, already in the user's language

  /// One line with the count, e.g. "2 devices are in firmware-update mode (DFU)".
  std::string summary() const;

  friend bool operator==(const UndrivableDevice&, const UndrivableDevice&) = default;
};

/// One explanation from the adapter driver registry: a kind of attached device no driver can
/// drive, the matching devices and the registry's sentence about them.
struct DiscoveryHint {
  enum class Kind { stm32InDFUMode, unsupportedSerialAdapter };

  Kind kind = Kind::stm32InDFUMode;
  std::vector<std::string> devices;
  std::string message;

  friend bool operator==(const DiscoveryHint&, const DiscoveryHint&) = default;
};

struct UndrivableDevices {
  /// Scans the attached USB devices (synchronously) and returns the registry's hints.
  using HintSource = std::function<std::vector<DiscoveryHint>()>;

  /// The driver registry's scan (`Rundle::AnyCANMonitor::undrivableDeviceHints()`); each device
  /// is listed as "USB %04X:%04X", with ", location 0x%08X" when it has one.
  static std::vector<DiscoveryHint> driverRegistry();
  /// A source that knows no device (hosts and tests that want none).
  static std::vector<DiscoveryHint> noDriverRegistry();

  /// One entry per hint, in the order given; empty when nothing undrivable is attached. Any
  /// thread; keeps no state.
  static std::vector<UndrivableDevice> attached(const HintSource& source = driverRegistry);
};

}  // namespace PellixBroker
