#pragma once
// The broker's table of buses: every bus by its handle, the name each goes by and what each costs
// in the replies that list buses, kept in step. A bus enters, leaves, is renamed or given a new
// connection only through the table, which counts it again each time; the rest of the broker
// reads it. Strand-confined, like the broker's other state.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PellixBroker/BusListBudget.h"
#include "PellixBroker/SharedBus.h"
#include "PellixCannelloni/CannelloniConfig.h"

namespace PellixBroker {

class BusTable {
 public:
  // --- Reading -------------------------------------------------------------------------------
  /// The bus under `handle`; none when there is none.
  SharedBusPtr find(std::uint64_t handle) const;
  bool contains(std::uint64_t handle) const { return buses_.contains(handle); }
  /// Whether `bus` is the very record the table holds under its handle.
  bool holds(const SharedBusPtr& bus) const;
  /// The bus of that name (the one with the lowest handle, for adapters that share a name) of
  /// one of `kinds`, of any kind when none is given.
  SharedBusPtr findNamed(const std::string& name, std::span<const BusKind> kinds = {}) const;
  SharedBusPtr findNamed(const std::string& name, std::initializer_list<BusKind> kinds) const {
    return findNamed(name, std::span<const BusKind>(kinds.begin(), kinds.size()));
  }
  bool isNameTaken(const std::string& name) const;
  /// Every bus, ordered by name (buses of one name by handle).
  std::vector<SharedBusPtr> ordered() const;
  /// The buses of one kind, ordered by name.
  std::vector<SharedBusPtr> ofKind(BusKind kind) const;
  std::size_t size() const noexcept { return buses_.size(); }
  /// What the buses cost in the list replies, as the table counted them.
  const BusListCost& cost() const noexcept { return budget_.total(); }

  // --- Names ---------------------------------------------------------------------------------
  /// `requested` when no bus has it (nothing when one has); for an empty request the first
  /// <prefix><n> (n = 0, 1, ...) that no bus has.
  std::optional<std::string> freeName(const std::string& requested, const std::string& prefix);

  // --- Changes -------------------------------------------------------------------------------
  /// Adds a bus under its handle, which no bus in the table may have (std::logic_error, and the
  /// table is unchanged). A virtual or remote bus the lists of buses cannot carry (BusListBudget)
  /// is refused: a `CANCore::CANException` (notSupported, with a reason that says what would
  /// help), and the table is unchanged. An adapter is never refused: it is there whether listed
  /// or not. Out of memory, the table is unchanged too (std::bad_alloc).
  void insert(SharedBusPtr bus);
  /// Takes `bus` out; false (and nothing changes) when the table does not hold this record.
  bool erase(const SharedBusPtr& bus);
  /// Throws the refusal `reconfigure` would give, changing nothing.
  void checkReconfigure(const SharedBus& bus, const std::string& name,
                        const PellixCannelloni::CannelloniConfig& connection) const;
  /// Gives a bus the table holds a new name and connection, counted again; the name is given back
  /// for others to take. Refused as `insert` refuses, and then nothing changes.
  void reconfigure(SharedBus& bus, const std::string& name, const PellixCannelloni::CannelloniConfig& connection);
  /// Empties the table; every bus it held, by handle.
  std::vector<SharedBusPtr> clear();

 private:
  struct Entry {
    SharedBusPtr bus;
    std::string name;  ///< the name it is listed under
    BusListCost cost;  ///< what it was counted with
  };
  using NameKey = std::pair<std::string, std::uint64_t>;
  // Orders (name, handle) keys, and finds them by a name that is not copied.
  struct NameOrder {
    using is_transparent = void;
    using View = std::pair<std::string_view, std::uint64_t>;
    static View view(const NameKey& key) { return {key.first, key.second}; }
    static View view(const View& key) { return key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };

  /// What a bus of `kind`, described by `info` and reached over `connection`, costs; throws the
  /// refusal when it does not fit in place of `replacing`, with a reason that says what would help.
  BusListCost checkRoom(BusKind kind, const CANCore::CANDeviceInfo& info,
                        const std::optional<PellixCannelloni::CannelloniConfig>& connection,
                        const BusListCost& replacing = {}) const;
  /// The table's entry of this very record; none when it holds another or none.
  const Entry* entryOf(const SharedBus& bus) const;
  /// What `bus` costs with `name` and `connection` in place of `entry`'s cost; throws the refusal.
  BusListCost checkChange(const SharedBus& bus, const Entry& entry, const std::string& name,
                          const PellixCannelloni::CannelloniConfig& connection) const;
  /// The name leaves the handle; a chosen name given back may be chosen again.
  void forgetName(const std::string& name, std::uint64_t handle);

  std::map<std::uint64_t, Entry> buses_;
  /// (name, handle) of every bus: names of adapters may repeat.
  std::set<NameKey, NameOrder> names_;
  /// Per prefix of chosen names ("vcan", "remote"): every <prefix><n> below this is taken.
  std::map<std::string, std::uint64_t, std::less<>> firstFreeIndex_;
  BusListBudget budget_;
};

}  // namespace PellixBroker
