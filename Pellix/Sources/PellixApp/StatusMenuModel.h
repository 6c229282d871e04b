#pragma once
// The status menu as plain values: what the menu holds for a given state of the broker service,
// the icon's badge, and whether an update while the menu is open can retitle the rows in place.
// The controller turns the model into Qt menu items; tests read the model without showing it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PellixApp/BusRows.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/UndrivableDevices.h"
#include "PellixProtocol/Payloads.h"

namespace PellixApp {

/// What a menu item does when chosen.
enum class MenuCommand {
  none,
  pickRate,
  pickMode,
  removeBus,
  addVirtualBus,
  addRemoteBus,
  editRemoteBus,
  /// A stored remote bus the broker set aside: `setAside` holds it.
  editSetAsideRemoteBus,
  removeSetAsideRemoteBus,
  showDiagnostics,
  checkForUpdates,
  quit,
};

struct MenuEntry {
  bool isSeparator = false;
  StyledText title;
  std::optional<MenuSymbol> symbol;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  MenuCommand command = MenuCommand::none;
  /// The bus a bus command acts on.
  std::string busName;
  /// A rate item's index into the standard rates.
  int tag = -1;
  CANCore::CANMode mode = CANCore::CANMode::normal;
  std::optional<PellixProtocol::RemoteBusSummary> remote;
  std::optional<PellixBroker::SetAsideRemoteBus> setAside;
  /// A key sequence such as "Ctrl+Q"; empty for none.
  std::string shortcut;
  std::vector<MenuEntry> submenu;

  static MenuEntry separator() {
    MenuEntry entry;
    entry.isSeparator = true;
    return entry;
  }
  std::string text() const { return plainText(title); }
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

/// A notice as the menu shows it, with the submenu of what it tells about (a set-aside remote
/// bus's notice edits or removes it); most have none.
struct MenuNotice : Notice {
  std::vector<MenuEntry> submenu;
  friend bool operator==(const MenuNotice&, const MenuNotice&) = default;
};

enum class Badge { none, warning, error };

/// Everything the menu reads of the service and the updater.
struct MenuInputs {
  std::vector<PellixBroker::Broker::BusInfo> buses;
  std::optional<std::string> startupError;
  /// The refused rate change being shown: device and rate.
  std::optional<std::pair<std::string, std::int64_t>> rateChangeFailure;
  /// Another refused change being shown, as its notice tells it.
  std::optional<std::string> refusal;
  /// Why changes are not being kept.
  std::optional<std::string> settingsProblem;
  std::vector<PellixBroker::UndrivableDevice> undrivableDevices;
  /// Each is a notice whose submenu edits or removes it.
  std::vector<PellixBroker::SetAsideRemoteBus> setAsideRemoteBuses;
  std::optional<std::string> pendingVersion;
  bool canCheckForUpdates = false;
};

struct StatusMenuModel {
  std::vector<MenuEntry> entries;
  /// Index into `entries` of the header row.
  std::size_t headerIndex = 0;
  /// The bus rows in menu order: the bus's handle and the row's index into `entries`.
  std::vector<std::pair<std::uint64_t, std::size_t>> busRows;
  /// The notices shown.
  std::vector<MenuNotice> builtNotices;

  /// The nominal rates the rate items offer, fastest first; a rate item's tag indexes this list.
  static const std::vector<std::int64_t>& rateOptions();

  static StatusMenuModel build(const MenuInputs& inputs, bool detailed);
  static std::vector<MenuNotice> notices(const MenuInputs& inputs);
  static StyledText headerTitle(const MenuInputs& inputs);
  static std::vector<MenuEntry> submenu(const PellixBroker::Broker::BusInfo& bus);
  static std::vector<MenuEntry> submenu(const PellixBroker::SetAsideRemoteBus& setAside);
  static Badge badge(const MenuInputs& inputs);
  /// Whether an update can be shown by retitling the rows: the same buses in the same order and
  /// the same notices.
  bool canRetitle(const MenuInputs& inputs) const;
  /// The menu as indented plain text, one item a line ("---" for separators, "[x]" for checked
  /// items, "(off)" for disabled ones): for tests and for the outline the application can write.
  std::string outline() const;
};

}  // namespace PellixApp
