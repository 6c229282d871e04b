#include "PellixBroker/BusListBudget.h"

#include <algorithm>

#include "PellixBroker/ModuleText.h"
#include "PellixBroker/PellixConnection.h"
#include "PellixProtocol/WireCodec.h"

namespace PellixBroker {

namespace {
// Room for what the broker writes around a quoted host, and for a driver's own reasons.
constexpr std::size_t kReasonRoom = 1024;
// A string: its 16-bit count and its bytes.
constexpr std::size_t stringBytes(std::size_t bytes) { return 2 + bytes; }
}  // namespace

const std::size_t BusListBudget::replyLimit = PellixConnection::maxOutboxBytes - 64u * 1024u;

BusListCost& BusListCost::operator+=(const BusListCost& o) {
  virtualBusList += o.virtualBusList;
  remoteBusList += o.remoteBusList;
  busStatusList += o.busStatusList;
  busHealthList += o.busHealthList;
  watchBurst += o.watchBurst;
  virtualEntries += o.virtualEntries;
  remoteEntries += o.remoteEntries;
  entries += o.entries;
  return *this;
}

BusListCost& BusListCost::operator-=(const BusListCost& o) {
  const auto less = [](std::size_t& total, std::size_t part) { total -= std::min(total, part); };
  less(virtualBusList, o.virtualBusList);
  less(remoteBusList, o.remoteBusList);
  less(busStatusList, o.busStatusList);
  less(busHealthList, o.busHealthList);
  less(watchBurst, o.watchBurst);
  less(virtualEntries, o.virtualEntries);
  less(remoteEntries, o.remoteEntries);
  less(entries, o.entries);
  return *this;
}

std::size_t reasonAllowance(BusKind kind, std::size_t hostBytes) {
  switch (kind) {
    case BusKind::virtualBus:
      return 0;
    case BusKind::physical:
      return kReasonRoom;
    case BusKind::remote:
      return std::min(PellixProtocol::maxWireCount, hostBytes + kReasonRoom);
  }
  return kReasonRoom;
}

std::size_t healthAllowance(BusKind kind) { return kind == BusKind::physical ? kReasonRoom : 0; }

BusListCost busListCost(BusKind kind, const CANCore::CANDeviceInfo& info,
                        const std::optional<PellixCannelloni::CannelloniConfig>& connection) {
  const std::size_t name = info.name.size();
  const std::size_t host = connection ? connection->host.size() : 0;
  const std::size_t reason = reasonAllowance(kind, host);
  BusListCost cost;
  cost.entries = 1;
  if (kind == BusKind::virtualBus) {
    cost.virtualBusList = stringBytes(name);
    cost.virtualEntries = 1;
  }
  if (kind == BusKind::remote) {
    // name, host, port, transport, local port
    cost.remoteBusList = stringBytes(name) + stringBytes(host) + 2 + 1 + 2;
    cost.remoteEntries = 1;
  }
  // handle, name, on the bus, mode, presence and reason, reachability; then the link-loss
  // record: presence, count, date, reason.
  cost.busStatusList = 8 + stringBytes(name) + 1 + 1 + 1 + stringBytes(reason) + 1 + 1 + 4 + 8 + stringBytes(reason);
  // handle, name, severity, presence and summary
  cost.busHealthList = 8 + stringBytes(name) + 1 + 1 + stringBytes(healthAllowance(kind));
  // One framed device event: length, tag, kind, then the description: name, model, vendor and
  // product, flags, location, serial number, handle, capabilities (flags, modes, filtering).
  cost.watchBurst = 4 + 1 + 1 + stringBytes(name) + stringBytes(info.model.size()) + 2 + 2 + 1 +
                    (info.locationID ? 4 : 0) + (info.serialNumber ? stringBytes(info.serialNumber->size()) : 0) + 8 +
                    1 + 1 + info.capabilities.modes.size() + 1;
  return cost;
}

BusListCost busListCost(const SharedBus& bus) { return busListCost(bus.kind, bus.info, bus.remoteConnection); }

std::optional<std::string> BusListBudget::problem(const BusListCost& adding, const BusListCost& replacing) const {
  BusListCost after = total_;
  after -= replacing;
  after += adding;
  const bool tooManyEntries = after.entries > PellixProtocol::maxWireCount ||
                              after.virtualEntries > PellixProtocol::maxWireCount ||
                              after.remoteEntries > PellixProtocol::maxWireCount;
  const bool tooLong = listOverhead + after.virtualBusList > replyLimit ||
                       listOverhead + after.remoteBusList > replyLimit ||
                       listOverhead + after.busStatusList > replyLimit ||
                       listOverhead + after.busHealthList > replyLimit || after.watchBurst > replyLimit;
  if (tooManyEntries) return moduleString("the broker already has as many buses as a list can carry (65535)");
  if (tooLong)
    return moduleString("the list of buses would be too long to send to a client (use fewer buses or shorter names "
                        "and hosts)");
  return std::nullopt;
}

}  // namespace PellixBroker
