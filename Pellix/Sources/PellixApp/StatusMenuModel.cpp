/*
 * Turns a snapshot of the app's state, `MenuInputs`, into a plain list of menu entries and a badge
 * for the tray icon. `build` assembles the entries from top to bottom and records beside them
 * which notices and bus handles they were built from. `canRetitle` compares a newer snapshot with
 * that record to tell whether the built rows still match the buses and notices. Nothing is carried
 * out here: an entry holds only a command and the data that command needs, such as a bus name, a
 * rate's tag or a remote bus's settings.
 */
#include "PellixApp/StatusMenuModel.h"

#include <algorithm>

#include "CANCore/CANBitrate.h"
#include "PellixApp/AppText.h"

namespace PellixApp {

using PellixBroker::Broker;
using Severity = PellixProtocol::BusHealth::Severity;

namespace {

MenuEntry item(std::string text, MenuCommand command) {
  MenuEntry entry;
  entry.title = StyledText{{std::move(text), TextRole::name}};
  entry.command = command;
  return entry;
}

// Notices are disabled because they are there to be read. `build` enables one again when it has a
// submenu, and also uses this function for the row that stands in for an empty bus list.
MenuEntry noticeEntry(const Notice& notice) {
  MenuEntry entry;
  entry.title = BusRows::noticeTitle(notice);
  entry.symbol = BusRows::noticeSymbol(notice.level);
  entry.enabled = false;
  return entry;
}

/// A separator goes before a group only when the submenu already holds items.
void startGroup(std::vector<MenuEntry>& menu) {
  if (!menu.empty()) menu.push_back(MenuEntry::separator());
}

MenuEntry removeItem(const Broker::BusInfo& bus) {
  MenuEntry entry = item(appFormat("Remove %@", "Submenu item deleting a virtual or remote bus", bus.name),
                         MenuCommand::removeBus);
  entry.busName = bus.name;
  return entry;
}

/// A set-aside remote bus by its name, or by its host and port when it has none.
std::string setAsideLabel(const PellixBroker::SetAsideRemoteBus& setAside) {
  if (!setAside.config.name.empty()) return setAside.config.name;
  if (!setAside.config.connection.host.empty()) return setAside.config.connection.hostWithPort();
  return appString("(unnamed)", "Menu label of a stored remote bus that has no readable name or host");
}

}  // namespace

// The list is filled once, on the first call, and stays the same afterwards. That matters because
// a rate entry stores an index into it as its tag, so code that reads the tag must look it up in
// this same list.
const std::vector<std::int64_t>& StatusMenuModel::rateOptions() {
  static const std::vector<std::int64_t> rates = [] {
    std::vector<std::int64_t> list;
    for (const auto& rate : CANCore::CANBitrate::standardRates()) list.push_back(rate.bitsPerSecond);
    return list;
  }();
  return rates;
}

std::vector<MenuNotice> StatusMenuModel::notices(const MenuInputs& inputs) {
  std::vector<MenuNotice> list;
  // The `submenu` parameter hides the member functions of that name inside this lambda only. The
  // call `submenu(setAside)` further down is outside it and still reaches the member.
  const auto add = [&list](std::string text, NoticeLevel level, std::vector<MenuEntry> submenu = {}) {
    MenuNotice notice;
    notice.text = std::move(text);
    notice.level = level;
    notice.submenu = std::move(submenu);
    list.push_back(std::move(notice));
  };
  // The order of these checks is the order of the notices in the menu. It also counts when
  // `canRetitle` compares two lists, so the same snapshot must give the same sequence each time.
  if (inputs.startupError) add(*inputs.startupError, NoticeLevel::error);
  if (inputs.settingsProblem)
    add(appFormat("Changes are not being kept: %@", "Menu notice while the settings file cannot be written (reason)",
                  *inputs.settingsProblem),
        NoticeLevel::warning);
  if (inputs.rateChangeFailure)
    add(appFormat("Couldn’t switch %1$@ to %2$@", "Menu notice after an adapter rejected a bit-rate change (device, rate)",
                  inputs.rateChangeFailure->first, BusRows::rateLabel(inputs.rateChangeFailure->second)),
        NoticeLevel::warning);
  if (inputs.refusal) add(*inputs.refusal, NoticeLevel::warning);
  for (const auto& device : inputs.undrivableDevices) add(device.summary(), NoticeLevel::warning);
  for (const auto& setAside : inputs.setAsideRemoteBuses)
    add(appFormat("Remote bus %1$@ was not added: %2$@",
                  "Menu notice: a stored remote bus that could not be added (bus, reason)", setAsideLabel(setAside),
                  setAside.reason),
        NoticeLevel::warning, submenu(setAside));
  return list;
}

// Adds up the subscribers of all buses: two buses with 2 and 3 give "Pellix — 5 clients", and no
// buses give 0. The sum is a `long long` to match `%lld`.
StyledText StatusMenuModel::headerTitle(const MenuInputs& inputs) {
  long long total = 0;
  for (const auto& bus : inputs.buses) total += bus.subscriberCount;
  return StyledText{
      {appFormat("Pellix — %lld clients", "Menu header: how many apps are attached in total", total), TextRole::header}};
}

// Builds a bus's submenu in groups: rates, modes, editing and removal, then diagnostics.
// Diagnostics is added for every bus, so the result is never empty.
std::vector<MenuEntry> StatusMenuModel::submenu(const Broker::BusInfo& bus) {
  std::vector<MenuEntry> menu;
  // Rates are offered only for a local, physical bus whose rate can be set.
  if (!bus.isVirtual && !bus.isRemote && bus.bitrateIsConfigurable) {
    const auto& rates = rateOptions();
    for (std::size_t index = 0; index < rates.size(); ++index) {
      // Skipping a rate leaves a gap in the tags, since the tag is the index in the full list and
      // not the position in the submenu. If index 1 is unsupported, the entries carry 0, 2, 3 and
      // so on.
      if (bus.unsupportedBitsPerSecond.contains(rates[index])) continue;
      MenuEntry entry = item(BusRows::rateLabel(rates[index]), MenuCommand::pickRate);
      entry.tag = static_cast<int>(index);
      entry.checkable = true;
      // When the bus runs at a rate that is not in the list, no entry is checked.
      entry.checked = rates[index] == bus.bitsPerSecond;
      entry.busName = bus.name;
      menu.push_back(std::move(entry));
    }
  }
  if (bus.modeConfigurable) {
    startGroup(menu);
    const std::pair<CANCore::CANMode, std::string> modes[] = {
        {CANCore::CANMode::normal, appString("Normal", "Bus mode: the bus can transmit as well as receive")},
        {CANCore::CANMode::listenOnly, appString("Listen only", "Bus mode: the bus receives but never transmits")},
    };
    for (const auto& [mode, title] : modes) {
      MenuEntry entry = item(title, MenuCommand::pickMode);
      entry.checkable = true;
      entry.checked = bus.mode == mode;
      entry.mode = mode;
      entry.busName = bus.name;
      menu.push_back(std::move(entry));
    }
  }
  if (bus.isRemote) {
    startGroup(menu);
    // Editing needs the current settings to fill the dialog, so a remote bus without them gets
    // only the remove item.
    if (bus.remote) {
      MenuEntry entry = item(appFormat("Edit %@…", "Submenu item opening the settings dialog for a remote bus", bus.name),
                             MenuCommand::editRemoteBus);
      entry.busName = bus.name;
      entry.remote = bus.remote;
      menu.push_back(std::move(entry));
    }
    menu.push_back(removeItem(bus));
  } else if (bus.isVirtual) {
    menu.push_back(removeItem(bus));
  }
  // For a bus with none of the earlier groups the menu is still empty here, so no separator is
  // added and diagnostics comes first.
  startGroup(menu);
  MenuEntry diagnostics =
      item(appString("Diagnostics…", "Submenu item opening the diagnostics window for a bus"), MenuCommand::showDiagnostics);
  diagnostics.busName = bus.name;
  menu.push_back(std::move(diagnostics));
  return menu;
}

// These entries carry the whole set-aside record and not a bus name, because the stored name may
// be empty and the label may be only a host or "(unnamed)".
std::vector<MenuEntry> StatusMenuModel::submenu(const PellixBroker::SetAsideRemoteBus& setAside) {
  const std::string label = setAsideLabel(setAside);
  MenuEntry edit = item(appFormat("Edit %@…", "Submenu item opening the settings dialog for a remote bus", label),
                        MenuCommand::editSetAsideRemoteBus);
  edit.remote = setAside.config.summary();
  edit.setAside = setAside;
  MenuEntry remove = item(appFormat("Remove %@", "Submenu item deleting a virtual or remote bus", label),
                          MenuCommand::removeSetAsideRemoteBus);
  // Copied from `edit` while it is still intact; the return statement moves from it.
  remove.remote = edit.remote;
  remove.setAside = setAside;
  return {std::move(edit), std::move(remove)};
}

// `detailed` affects only the titles of the bus rows. Positions in `entries` are recorded just
// before the entry is pushed, so inserting something between those two steps would make them point
// at the wrong row.
StatusMenuModel StatusMenuModel::build(const MenuInputs& inputs, bool detailed) {
  StatusMenuModel model;
  auto& entries = model.entries;

  MenuEntry header;
  header.title = headerTitle(inputs);
  header.enabled = false;
  model.headerIndex = entries.size();
  entries.push_back(std::move(header));
  entries.push_back(MenuEntry::separator());

  // Kept in the model so that `canRetitle` can later compare them with fresh ones.
  model.builtNotices = notices(inputs);
  for (const auto& notice : model.builtNotices) {
    MenuEntry entry = noticeEntry(notice);
    if (!notice.submenu.empty()) {
      entry.enabled = true;
      entry.submenu = notice.submenu;
    }
    entries.push_back(std::move(entry));
  }
  if (!model.builtNotices.empty()) entries.push_back(MenuEntry::separator());

  for (const auto& bus : inputs.buses) {
    MenuEntry row;
    row.title = BusRows::rowTitle(bus, detailed);
    row.symbol = BusRows::icon(bus);
    row.busName = bus.name;
    row.submenu = submenu(bus);
    // Pairs the bus's handle with its row's index. Without notices the header is 0, the separator
    // 1 and the first bus 2; one notice and its separator move the first bus to 4.
    model.busRows.emplace_back(bus.handle, entries.size());
    entries.push_back(std::move(row));
  }
  if (inputs.buses.empty())
    entries.push_back(noticeEntry(
        {appString("No adapters or virtual buses.", "Menu row shown when there is nothing to list"), NoticeLevel::plain}));

  entries.push_back(MenuEntry::separator());
  // This item has no command of its own; it only opens its submenu.
  MenuEntry add = item(appString("Add", "Menu item opening the add-a-bus submenu"), MenuCommand::none);
  add.submenu.push_back(item(appString("Virtual Bus", "Add submenu: create a virtual bus"), MenuCommand::addVirtualBus));
  add.submenu.push_back(item(appString("Remote Bus…", "Add submenu: add a bus on another machine (opens a dialog)"),
                             MenuCommand::addRemoteBus));
  entries.push_back(std::move(add));

  entries.push_back(MenuEntry::separator());
  MenuEntry update =
      inputs.pendingVersion
          ? item(appFormat("Update to Pellix %@…",
                           "Menu item shown when a newer version has been found; the argument is its version number",
                           *inputs.pendingVersion),
                 MenuCommand::checkForUpdates)
          : item(appString("Check for Updates…", "Menu item that asks whether a newer version of Pellix is available"),
                 MenuCommand::checkForUpdates);
  // A version already found keeps the item enabled even while `canCheckForUpdates` is false.
  update.enabled = inputs.canCheckForUpdates || inputs.pendingVersion.has_value();
  entries.push_back(std::move(update));

  MenuEntry quit = item(appString("Quit Pellix", "Menu item that quits the app"), MenuCommand::quit);
  quit.shortcut = "Ctrl+Q";
  entries.push_back(std::move(quit));
  return model;
}

// Takes the worst severity among the buses, starting from warning when something needs attention.
// `std::max` compares the enumerators by value, so `Severity` has to be declared from mildest to
// worst. Three healthy buses and a refusal give a warning; one bus with an error turns that into
// an error.
Badge StatusMenuModel::badge(const MenuInputs& inputs) {
  // A refused change, settings that cannot be written and a stored remote bus set aside each want
  // the user's attention.
  const bool attention = inputs.rateChangeFailure || inputs.refusal || inputs.settingsProblem ||
                         !inputs.setAsideRemoteBuses.empty();
  Severity worst = attention ? Severity::warning : Severity::ok;
  for (const auto& bus : inputs.buses) worst = std::max(worst, bus.health.severity);
  switch (worst) {
    case Severity::error:
      return Badge::error;
    case Severity::warning:
      return Badge::warning;
    // Information alone does not change the icon.
    case Severity::ok:
    case Severity::info:
      return Badge::none;
  }
  return Badge::none;
}

// True when the same buses stand in the same order and the notices are equal. Two buses that
// swapped places fail on their handles although the count matches. The size check comes first
// because the loop indexes `inputs.buses` by the positions of `busRows`.
bool StatusMenuModel::canRetitle(const MenuInputs& inputs) const {
  if (inputs.buses.size() != busRows.size()) return false;
  for (std::size_t i = 0; i < busRows.size(); ++i)
    if (inputs.buses[i].handle != busRows[i].first) return false;
  // Compares the full notices, so a changed text or submenu is enough to make this false.
  return notices(inputs) == builtNotices;
}

namespace {

// Writes one line per entry, indented two spaces per level, and then the entry's submenu one level
// deeper. A checked "Normal" inside a bus's submenu becomes "  [x] Normal". The recursion ends at
// entries whose submenu is empty.
void outlineOf(const std::vector<MenuEntry>& entries, int depth, std::string& out) {
  for (const auto& entry : entries) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    if (entry.isSeparator) {
      out += "---\n";
      continue;
    }
    if (entry.checkable) out += entry.checked ? "[x] " : "[ ] ";
    std::string text = entry.text();
    // Line breaks within a title become "|", so an entry never takes up more than one line of the
    // outline.
    for (auto& c : text)
      if (c == '\n') c = '|';
    out += text;
    if (!entry.enabled) out += " (off)";
    out += '\n';
    outlineOf(entry.submenu, depth + 1, out);
  }
}

}  // namespace

std::string StatusMenuModel::outline() const {
  std::string out;
  outlineOf(entries, 0, out);
  return out;
}

}  // namespace PellixApp
