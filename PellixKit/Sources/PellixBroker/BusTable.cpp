/*
 * Keeps the broker's buses in step across a map of records by handle, a sorted set of (name,
 * handle) keys and a running cost total. A lookup by name goes through the set to a handle and
 * from there to the record. Insert and reconfigure work out the cost first, which may refuse the
 * bus, then take the steps that may fail to allocate, and change the total last. Each entry keeps
 * its own copy of the listed name and the cost, so removal takes out exactly what was put in.
 */
#include "PellixBroker/BusTable.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "CANCore/CANError.h"
#include "PellixBroker/ModuleText.h"

namespace PellixBroker {

namespace {

// n when `name` is `prefix` followed by n in decimal as to_string writes it.
std::optional<std::uint64_t> chosenNameIndex(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  std::uint64_t index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // With the prefix "vcan", "vcan12" gives 12, while "vcan", "vcan1x" and a number too large for
  // 64 bits give nothing.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // to_string never writes a leading zero, so "vcan0" counts as a chosen name but "vcan07" does
  // not.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  return index;
}

}  // namespace

// --- Reading -------------------------------------------------------------------------------------

SharedBusPtr BusTable::find(std::uint64_t handle) const {
  auto it = buses_.find(handle);
  return it == buses_.end() ? nullptr : it->second.bus;
}

bool BusTable::holds(const SharedBusPtr& bus) const { return bus && entryOf(*bus); }

SharedBusPtr BusTable::findNamed(const std::string& name, std::span<const BusKind> kinds) const {
  // Handle 0 sorts at or before every key of this name, so the walk starts at the lowest handle
  // and ends at the first other name.
  for (auto it = names_.lower_bound(NameOrder::View{name, 0}); it != names_.end() && it->first == name; ++it) {
    const SharedBusPtr& bus = buses_.at(it->second).bus;
    if (kinds.empty() || std::find(kinds.begin(), kinds.end(), bus->kind) != kinds.end()) return bus;
  }
  return nullptr;
}

bool BusTable::isNameTaken(const std::string& name) const {
  auto it = names_.lower_bound(NameOrder::View{name, 0});
  return it != names_.end() && it->first == name;
}

std::vector<SharedBusPtr> BusTable::ordered() const {
  std::vector<SharedBusPtr> list;
  list.reserve(buses_.size());
  // Every key in the name set has its entry in the map, so at() does not throw here.
  for (const auto& [name, handle] : names_) list.push_back(buses_.at(handle).bus);
  return list;
}

std::vector<SharedBusPtr> BusTable::ofKind(BusKind kind) const {
  std::vector<SharedBusPtr> list;
  for (const auto& [name, handle] : names_)
    if (const auto& bus = buses_.at(handle).bus; bus->kind == kind) list.push_back(bus);
  return list;
}

// --- Names ---------------------------------------------------------------------------------------

std::optional<std::string> BusTable::freeName(const std::string& requested, const std::string& prefix) {
  if (!requested.empty()) {
    if (isNameTaken(requested)) return std::nullopt;
    return requested;
  }
  // Every name below the first free index is taken; a name given back lowers it (forgetName).
  std::uint64_t& index = firstFreeIndex_.try_emplace(prefix, 0).first->second;
  while (isNameTaken(prefix + std::to_string(index))) ++index;
  // The index stays on the returned name and nothing is reserved: a second call before the bus is
  // inserted gives the same name.
  return prefix + std::to_string(index);
}

void BusTable::forgetName(const std::string& name, std::uint64_t handle) {
  if (auto it = names_.find(NameOrder::View{name, handle}); it != names_.end()) names_.erase(it);
  if (isNameTaken(name)) return;  // another bus has it too
  // With vcan0 to vcan2 taken and the index at 3, giving back vcan1 lowers it to 1; once vcan1 is
  // taken again, the search steps over vcan2 back to 3.
  for (auto& [prefix, firstFree] : firstFreeIndex_)
    if (auto index = chosenNameIndex(name, prefix); index && *index < firstFree) firstFree = *index;
}

// --- Changes -------------------------------------------------------------------------------------

BusListCost BusTable::checkRoom(BusKind kind, const CANCore::CANDeviceInfo& info,
                                const std::optional<PellixCannelloni::CannelloniConfig>& connection,
                                const BusListCost& replacing) const {
  const BusListCost adding = busListCost(kind, info, connection);
  const auto shortfall = budget_.shortfall(adding, replacing);
  if (shortfall == BusListBudget::Shortfall::none) return adding;
  if (shortfall == BusListBudget::Shortfall::entries) {
    throw CANCore::CANException(CANCore::CANError::notSupported(moduleString(
        "the broker already has as many buses as its lists can carry, with room kept for adapters (remove a bus to "
        "make room)")));
  }
  // Too many bytes: shorter texts help only when the bus would fit with the shortest ones.
  CANCore::CANDeviceInfo shortest = info;
  // Name and host are emptied in copies only to choose the message; the bus is refused either way.
  shortest.name.clear();
  auto shortestConnection = connection;
  if (shortestConnection) shortestConnection->host.clear();
  const bool shorterHelps =
      budget_.shortfall(busListCost(kind, shortest, shortestConnection), replacing) == BusListBudget::Shortfall::none;
  throw CANCore::CANException(CANCore::CANError::notSupported(
      shorterHelps ? moduleString("the list of buses would be too long to send to a client (use fewer buses or shorter "
                                  "names and hosts)")
                   : moduleString("the list of buses would be too long to send to a client (remove a bus to make room)")));
}

void BusTable::insert(SharedBusPtr bus) {
  const std::uint64_t handle = bus->info.handle;
  if (contains(handle)) throw std::logic_error("BusTable::insert: a bus is already under this handle");
  // An adapter is counted without asking for room; for the other kinds this may throw, while
  // nothing has changed yet.
  const BusListCost cost =
      bus->kind == BusKind::physical ? busListCost(*bus) : checkRoom(bus->kind, bus->info, bus->remoteConnection);
  // Each step that may fail to allocate comes before the next is made, or is undone.
  const auto entry = buses_.emplace(handle, Entry{bus, bus->info.name, cost}).first;
  try {
    names_.emplace(entry->second.name, handle);
  } catch (...) {
    buses_.erase(entry);
    throw;
  }
  // Counted only once both containers hold the bus, so a failure above leaves the total as it was.
  budget_.add(cost);
}

bool BusTable::erase(const SharedBusPtr& bus) {
  if (!holds(bus)) return false;
  auto it = buses_.find(bus->info.handle);
  // Moved out because the name and cost are still needed after the map entry is gone.
  const Entry entry = std::move(it->second);
  buses_.erase(it);
  budget_.remove(entry.cost);
  forgetName(entry.name, bus->info.handle);
  return true;
}

const BusTable::Entry* BusTable::entryOf(const SharedBus& bus) const {
  auto it = buses_.find(bus.info.handle);
  // Compares addresses, so a different record that carries the same handle is not taken for the
  // one held here.
  return it == buses_.end() || it->second.bus.get() != &bus ? nullptr : &it->second;
}

BusListCost BusTable::checkChange(const SharedBus& bus, const Entry& entry, const std::string& name,
                                  const PellixCannelloni::CannelloniConfig& connection) const {
  CANCore::CANDeviceInfo info = bus.info;
  info.name = name;
  // The entry's present cost is passed as the one replaced, so the bus does not compete with
  // itself for room.
  return checkRoom(bus.kind, info, connection, entry.cost);
}

void BusTable::checkReconfigure(const SharedBus& bus, const std::string& name,
                                const PellixCannelloni::CannelloniConfig& connection) const {
  // Only the throw matters here; a bus the table does not hold passes without a check.
  if (const Entry* entry = entryOf(bus)) checkChange(bus, *entry, name, connection);
}

void BusTable::reconfigure(SharedBus& bus, const std::string& name, const PellixCannelloni::CannelloniConfig& connection) {
  if (!entryOf(bus)) return;
  Entry& entry = buses_.at(bus.info.handle);
  const BusListCost cost = checkChange(bus, entry, name, connection);
  // Everything that may fail to allocate is made before anything changes.
  std::optional<PellixCannelloni::CannelloniConfig> newConnection = connection;
  // An unchanged name must skip this block: its key is already in the set, and forgetName would
  // then remove the only one.
  if (name != entry.name) {
    std::string listed = name;
    std::string renamed = name;
    // The last step that may throw. The old name is forgotten before the swaps, while entry.name
    // still holds it.
    names_.emplace(name, bus.info.handle);
    forgetName(entry.name, bus.info.handle);
    entry.name.swap(listed);
    bus.info.name.swap(renamed);
  }
  bus.remoteConnection.swap(newConnection);
  // The old cost must leave the total before entry.cost is overwritten.
  budget_.remove(entry.cost);
  budget_.add(cost);
  entry.cost = cost;
}

std::vector<SharedBusPtr> BusTable::clear() {
  std::vector<SharedBusPtr> all;
  // Reserved before any pointer is moved, so running out of memory here leaves the table whole.
  all.reserve(buses_.size());
  for (auto& [handle, entry] : buses_) all.push_back(std::move(entry.bus));
  buses_.clear();
  names_.clear();
  firstFreeIndex_.clear();
  budget_.clear();
  return all;
}

}  // namespace PellixBroker
