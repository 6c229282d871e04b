#pragma once
// What the buses cost in the replies that list them, so that every such reply, and the burst of
// device events a new watcher receives, always fits what a client may be sent.
//
// Each bus adds to several replies: the virtual- or remote-bus list, the status list, the health
// list and the first watch burst (one device event per bus). A bus's cost in each is the bytes it
// adds there; the texts the broker writes about a bus (why it is unreachable, why its link was
// lost, its health finding) are counted at the most they may take, and a list row shortens them
// to that (`reasonAllowance`, `healthAllowance`). The broker keeps the running total and refuses
// a bus, or a new name or host, that would take any reply over `replyLimit` or any list over the
// wire's 65535 entries.

#include <cstddef>
#include <optional>
#include <string>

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

/// The running total of every bus's cost, with what each reply adds besides its buses.
class BusListBudget {
 public:
  /// The most one reply, or the first watch burst, may take: what a client's outbox holds, less
  /// room for what may already wait there ahead of it.
  static const std::size_t replyLimit;
  /// Framing, tag and count of a list reply.
  static constexpr std::size_t listOverhead = 4 + 1 + 2;

  void add(const BusListCost& cost) { total_ += cost; }
  void remove(const BusListCost& cost) { total_ -= cost; }
  void clear() { total_ = {}; }
  const BusListCost& total() const noexcept { return total_; }

  /// Why `adding` cannot join the buses counted now, `replacing` leaving them (a bus renamed or
  /// given a new host): the reason to refuse it with, or nothing when every reply still fits.
  std::optional<std::string> problem(const BusListCost& adding, const BusListCost& replacing = {}) const;

 private:
  BusListCost total_;
};

}  // namespace PellixBroker
