#pragma once
// What the buses cost in the replies that list them, so that every such reply, and the burst of
// device events a new watcher receives, always fits what a client may be sent.
//
// Each bus adds to several replies: the virtual- or remote-bus list, the status list, the health
// list and the first watch burst (one device event per bus). A bus's cost in each is the bytes it
// adds there; the texts the broker writes about a bus (why it is unreachable, why its link was
// lost, its health finding) are counted at the most they may take, and a list row shortens them
// to that (`reasonAllowance`, `healthAllowance`). The broker keeps the running total and refuses
// a bus a client makes, or a new name or host, that would take any reply over `replyLimit`, the
// first watch burst over `watchBurstLimit()` or any list over the wire's 65535 entries, less the
// room it keeps for adapters that arrive later (`adapterReserve`).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "CANCore/CANDevice.h"
#include "PellixBroker/SharedBus.h"
#include "PellixCannelloni/CannelloniConfig.h"

namespace PellixBroker {

/// The bytes (and entries) one bus adds to each reply that lists buses, or the sums over many.
struct BusListCost {
  std::size_t virtualBusList = 0;  ///< listVirtualBuses: virtual buses only
  std::size_t remoteBusList = 0;   ///< listRemoteBuses: remote buses only
  std::size_t busStatusList = 0;   ///< listBusStatus: every bus
  std::size_t busHealthList = 0;   ///< listBusHealth: every bus
  std::size_t watchBurst = 0;      ///< the device events a new watcher receives, framed
  std::size_t virtualEntries = 0;
  std::size_t remoteEntries = 0;
  std::size_t entries = 0;  ///< entries of the status and health lists

  BusListCost& operator+=(const BusListCost& other);
  BusListCost& operator-=(const BusListCost& other);
  friend bool operator==(const BusListCost&, const BusListCost&) = default;
};

/// The most the broker writes about a bus in one reason of its status row (why it is not
/// reachable or not on the bus; why its link was lost): a virtual bus has none, an adapter's
/// come from its driver, a remote bus's may quote its host (`hostBytes` long).
std::size_t reasonAllowance(BusKind kind, std::size_t hostBytes);
/// The most a bus's health finding takes (only adapters have findings).
std::size_t healthAllowance(BusKind kind);

/// What a bus of this kind, description and connection costs in each reply.
BusListCost busListCost(BusKind kind, const CANCore::CANDeviceInfo& info,
                        const std::optional<PellixCannelloni::CannelloniConfig>& connection);
BusListCost busListCost(const SharedBus& bus);

/// The models in the device descriptions of the buses clients make.
inline constexpr std::string_view virtualBusModel = "Virtual Bus";
inline constexpr std::string_view remoteBusModel = "Remote CAN (cannelloni)";

/// The running total of every bus's cost, with what each reply adds besides its buses.
class BusListBudget {
 public:
  /// The most one reply may take: what a client's outbox holds, less room for what may already
  /// wait there ahead of it.
  static const std::size_t replyLimit;
  /// Framing, tag and count of a list reply.
  static constexpr std::size_t listOverhead = 4 + 1 + 2;

  /// The device events a watcher may have to hold behind its first burst, while it reads it:
  /// the additions and removals of other clients meanwhile.
  static constexpr std::size_t eventsAfterBurst = 20;
  /// The largest device event a client can cause: a remote bus with the longest name.
  static std::size_t largestDeviceEvent();
  /// The most the first watch burst may take: `replyLimit`, less room for `eventsAfterBurst` of
  /// the largest device events, so that a watcher still reading a full burst is not cut off by
  /// the changes that follow it.
  static std::size_t watchBurstLimit();

  /// Adapters for which the lists keep room: they are never refused, so the buses clients make
  /// leave room for this many to arrive later, each with ordinary texts (a driver's short name,
  /// model and serial number) and the longest reasons.
  static constexpr std::size_t adapterReserve = 64;
  /// What `adapterReserve` such adapters cost.
  static const BusListCost& reservedForAdapters();

  void add(const BusListCost& cost) { total_ += cost; }
  void remove(const BusListCost& cost) { total_ -= cost; }
  void clear() { total_ = {}; }
  const BusListCost& total() const noexcept { return total_; }

  /// What a bus a client makes would take past its limit.
  enum class Shortfall {
    none,     ///< it fits
    entries,  ///< a list would have more entries than the wire carries (less the adapters' room)
    bytes,    ///< a reply or the first watch burst would be too long to send
  };
  /// Whether `adding` can join the buses counted now, `replacing` leaving them (a bus renamed or
  /// given a new host), with room left for `reservedForAdapters()`.
  Shortfall shortfall(const BusListCost& adding, const BusListCost& replacing = {}) const;

 private:
  BusListCost total_;
};

}  // namespace PellixBroker
