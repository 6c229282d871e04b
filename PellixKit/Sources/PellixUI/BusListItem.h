#pragma once
// One listed bus: the device the broker offers joined with its status row, health and the
// virtual and remote bus names.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CANCore/CANFrame.h"
#include "CANCore/CANDevice.h"
#include "PellixProtocol/Payloads.h"
#include "PellixUI/BusAppearance.h"

namespace PellixUI {

struct BusListItem {
  CANCore::CANDeviceInfo device;
  BusKind kind = BusKind::adapter;
  PellixProtocol::BusHealth health;
  bool isActive = false;
  CANCore::CANMode mode = CANCore::CANMode::normal;
  std::optional<std::string> unreachableReason;
  PellixProtocol::BusReachability reachability = PellixProtocol::BusReachability::unknown;

  /// The device's handle: the identity lists and selections use.
  std::uint64_t id() const { return device.handle; }
  /// The device's model text.
  const std::string& title() const { return device.model; }
  /// The name, the serial number in parentheses when there is one, and "read-only" for a
  /// listen-only bus, joined with " · ".
  std::string detail() const;
  /// The unreachable reason, else a warning's or error's health summary, else none.
  std::optional<std::string> summary() const;
  /// error when there is an unreachable reason, else the health's severity.
  PellixProtocol::BusHealth::Severity summarySeverity() const;

  /// One item per device, in the order of `devices`, merged with the first status row and health
  /// entry that matches its handle (or else its name) and with the name sets.
  static std::vector<BusListItem> join(const std::vector<CANCore::CANDeviceInfo>& devices,
                                       const std::vector<PellixProtocol::BusStatus>& status,
                                       const std::vector<PellixProtocol::BusHealthEntry>& health,
                                       const std::set<std::string>& virtualNames,
                                       const std::set<std::string>& remoteNames);

  /// Eight sample items for design previews and screenshots; nothing at run time uses them.
  static std::vector<BusListItem> previewSamples();

  bool operator==(const BusListItem&) const = default;
};
static_assert(BusAppearanceSource<BusListItem>);

/// One answer set of the broker's administration requests.
struct BusEnrichment {
  std::vector<PellixProtocol::BusStatus> status;
  std::vector<PellixProtocol::BusHealthEntry> health;
  std::set<std::string> virtualNames;
  std::set<std::string> remoteNames;

  bool operator==(const BusEnrichment&) const = default;
};

/// The first item whose device handle is `handle`, or none.
const BusListItem* busWithHandle(const std::vector<BusListItem>& buses, std::uint64_t handle);
/// The first item whose device name is exactly `name`, or none.
const BusListItem* busNamed(const std::vector<BusListItem>& buses, const std::string& name);

}  // namespace PellixUI
