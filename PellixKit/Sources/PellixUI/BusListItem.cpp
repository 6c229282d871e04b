/*
 * Builds the items a bus list shows by merging the device list with status rows, health entries
 * and name sets, and derives the texts and severity that a row displays. join() looks up each
 * device by handle and falls back to its name, then fills in defaults where nothing matched. The
 * detail, summary and severity are computed from the stored fields on each call, so they follow
 * any change to an item. The lookup functions scan a finished list and return pointers into it.
 */
#include "PellixUI/BusListItem.h"

#include <map>

#include "PellixUI/ModuleText.h"

namespace PellixUI {

using PellixProtocol::BusHealth;
using PellixProtocol::BusReachability;

std::string BusListItem::detail() const {
  std::string text = device.name;
  // An empty serial number counts as none, so no bare parentheses appear: "pcan0031" with serial
  // "0042" gives "pcan0031 (0042)".
  if (device.serialNumber && !device.serialNumber->empty()) text += " (" + *device.serialNumber + ")";
  if (mode == CANCore::CANMode::listenOnly) text += " \u00B7 " + moduleString("read-only");
  return text;
}

std::optional<std::string> BusListItem::summary() const {
  // The reason hides any health finding. Its presence is what counts, so even an empty reason text
  // is returned.
  if (unreachableReason) return unreachableReason;
  if (health.severity == BusHealth::Severity::warning || health.severity == BusHealth::Severity::error)
    return health.summary;
  return std::nullopt;
}

BusHealth::Severity BusListItem::summarySeverity() const {
  // Uses the same precedence as summary(), so a reason shown there has error severity here even
  // when health is ok. The result can be ok or info while summary() has no text.
  return unreachableReason ? BusHealth::Severity::error : health.severity;
}

std::vector<BusListItem> BusListItem::join(const std::vector<CANCore::CANDeviceInfo>& devices,
                                           const std::vector<PellixProtocol::BusStatus>& status,
                                           const std::vector<PellixProtocol::BusHealthEntry>& health,
                                           const std::set<std::string>& virtualNames,
                                           const std::set<std::string>& remoteNames) {
  // emplace keeps the first entry of a repeated key.
  std::map<std::uint64_t, const PellixProtocol::BusStatus*> statusByHandle;
  // The maps point into the caller's vectors instead of copying rows, so they are valid only while
  // those vectors stay unchanged, which holds for the length of this call.
  std::map<std::string, const PellixProtocol::BusStatus*> statusByName;
  for (const auto& row : status) {
    statusByHandle.emplace(row.handle, &row);
    statusByName.emplace(row.name, &row);
  }
  std::map<std::uint64_t, const PellixProtocol::BusHealthEntry*> healthByHandle;
  std::map<std::string, const PellixProtocol::BusHealthEntry*> healthByName;
  for (const auto& entry : health) {
    healthByHandle.emplace(entry.handle, &entry);
    healthByName.emplace(entry.name, &entry);
  }

  std::vector<BusListItem> items;
  items.reserve(devices.size());
  for (const auto& device : devices) {
    const PellixProtocol::BusStatus* row = nullptr;
    // The name is tried only when no row has the handle. A device with handle 7 named "vcan0"
    // takes the row with handle 7 if there is one, whatever its name, and otherwise the first row
    // named "vcan0".
    if (auto it = statusByHandle.find(device.handle); it != statusByHandle.end())
      row = it->second;
    else if (auto byName = statusByName.find(device.name); byName != statusByName.end())
      row = byName->second;

    // Health is matched separately from status, so one may be found by handle and the other by
    // name. A device without an entry counts as ok.
    BusHealth itemHealth = BusHealth::ok();
    if (auto it = healthByHandle.find(device.handle); it != healthByHandle.end())
      itemHealth = it->second->health;
    else if (auto byName = healthByName.find(device.name); byName != healthByName.end())
      itemHealth = byName->second->health;

    BusKind kind = BusKind::adapter;
    // The sets hold names only, so handles play no part here. A name in both sets becomes a
    // virtual bus because that test comes first.
    if (virtualNames.contains(device.name))
      kind = BusKind::virtualBus;
    else if (remoteNames.contains(device.name))
      kind = BusKind::remote;

    BusListItem item;
    item.device = device;
    item.kind = kind;
    item.health = std::move(itemHealth);
    // Without a status row the bus is shown as inactive, in normal mode and with no unreachable
    // reason.
    item.isActive = row ? row->onBus : false;
    item.mode = row ? row->mode : CANCore::CANMode::normal;
    item.unreachableReason = row ? row->unreachable : std::nullopt;
    // Only a remote bus takes its reachability from the status row, and it stays unknown while it
    // has no row. Other kinds are set to reachable whatever their row says.
    if (kind == BusKind::remote)
      item.reachability = row ? row->reachability : BusReachability::unknown;
    else
      item.reachability = BusReachability::reachable;
    items.push_back(std::move(item));
  }
  return items;
}

// The pointer refers to an element of `buses` and dangles once that vector is changed or
// destroyed. Copy the item before running code that may replace the list.
const BusListItem* busWithHandle(const std::vector<BusListItem>& buses, std::uint64_t handle) {
  for (const auto& bus : buses)
    if (bus.device.handle == handle) return &bus;
  return nullptr;
}

// The result has the same lifetime limit as that of busWithHandle(). Names are compared
// case-sensitively, and a later bus with the same name is not reachable this way.
const BusListItem* busNamed(const std::vector<BusListItem>& buses, const std::string& name) {
  for (const auto& bus : buses)
    if (bus.device.name == name) return &bus;
  return nullptr;
}

std::vector<BusListItem> BusListItem::previewSamples() {
  using Severity = BusHealth::Severity;
  // Takes its texts and health by value so that they can be moved into the item.
  auto item = [](std::string name, std::string model, std::optional<std::string> serial, std::uint64_t handle,
                 BusKind kind, BusHealth health, bool active, CANCore::CANMode mode,
                 std::optional<std::string> reason, BusReachability reachability) {
    BusListItem i;
    i.device = CANCore::CANDeviceInfo(std::move(name), std::move(model), 0, 0, std::nullopt, std::move(serial), handle);
    i.kind = kind;
    i.health = std::move(health);
    i.isActive = active;
    i.mode = mode;
    i.unreachableReason = std::move(reason);
    i.reachability = reachability;
    return i;
  };
  using CANCore::CANMode;
  // Keep the handles distinct, since they are the items' ids. The last sample has both a reason
  // and a health error: its summary() is the "No route to host" text, not "Bus off".
  return {
      item("cnbl0014", "CANable 2.0", "207A35A1", 0x100000002, BusKind::adapter, BusHealth::ok(), true,
           CANMode::normal, std::nullopt, BusReachability::reachable),
      item("gsusb0021", "gs_usb adapter", std::nullopt, 0x100000003, BusKind::adapter, BusHealth::ok(), false,
           CANMode::listenOnly, std::nullopt, BusReachability::reachable),
      item("pcan0031", "PCAN-USB", "0042", 0x100000004, BusKind::adapter,
           BusHealth{Severity::warning, "Error passive: 96 receive errors"}, true, CANMode::normal, std::nullopt,
           BusReachability::reachable),
      item("vcan0", "Virtual Bus", std::nullopt, 0x200000000, BusKind::virtualBus, BusHealth::ok(), false,
           CANMode::normal, std::nullopt, BusReachability::reachable),
      item("Demo Bus", "Demo Bus", std::nullopt, 0x200000001, BusKind::virtualBus, BusHealth::ok(), true,
           CANMode::normal, std::nullopt, BusReachability::reachable),
      item("remote0", "Remote Bus", std::nullopt, 0x300000000, BusKind::remote, BusHealth::ok(), true,
           CANMode::normal, std::nullopt, BusReachability::reachable),
      item("remote1", "Remote Bus", std::nullopt, 0x300000001, BusKind::remote, BusHealth::ok(), false,
           CANMode::normal, std::nullopt, BusReachability::unknown),
      item("remote2", "Remote Bus", std::nullopt, 0x300000002, BusKind::remote,
           BusHealth{Severity::error, "Bus off"}, false, CANMode::normal,
           std::string("No route to host 192.168.7.20"), BusReachability::unreachable),
  };
}

}  // namespace PellixUI
