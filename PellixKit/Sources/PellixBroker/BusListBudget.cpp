#include "PellixBroker/BusListBudget.h"

#include <algorithm>
#include <utility>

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

std::size_t BusListBudget::largestDeviceEvent() {
  static const std::size_t largest = [] {
    std::size_t most = 0;
    for (const auto& [kind, model] : {std::pair{BusKind::virtualBus, virtualBusModel}, std::pair{BusKind::remote, remoteBusModel}}) {
      CANCore::CANDeviceInfo info;
      info.name.assign(PellixProtocol::maxWireCount, 'n');
      info.model = model;
      info.capabilities.modes = {CANCore::CANMode::normal};
      most = std::max(most, busListCost(kind, info, std::nullopt).watchBurst);
    }
    return most;
  }();
  return largest;
}

std::size_t BusListBudget::watchBurstLimit() { return replyLimit - eventsAfterBurst * largestDeviceEvent(); }

const BusListCost& BusListBudget::reservedForAdapters() {
  static const BusListCost reserved = [] {
    // An adapter as drivers describe one: a short name (a prefix and its USB location), a model
    // and a serial number of a few dozen bytes, a location, normal and listen-only modes.
    CANCore::CANDeviceInfo info;
    info.name.assign(16, 'a');
    info.model.assign(32, 'm');
    info.serialNumber = std::string(32, 's');
    info.locationID = 0;
    info.capabilities.modes = {CANCore::CANMode::normal, CANCore::CANMode::listenOnly};
    const BusListCost one = busListCost(BusKind::physical, info, std::nullopt);
    BusListCost all;
    for (std::size_t i = 0; i < adapterReserve; ++i) all += one;
    return all;
  }();
  return reserved;
}

BusListBudget::Shortfall BusListBudget::shortfall(const BusListCost& adding, const BusListCost& replacing) const {
  BusListCost after = total_;
  after -= replacing;
  after += adding;
  after += reservedForAdapters();
  if (after.entries > PellixProtocol::maxWireCount || after.virtualEntries > PellixProtocol::maxWireCount ||
      after.remoteEntries > PellixProtocol::maxWireCount)
    return Shortfall::entries;
  if (listOverhead + after.virtualBusList > replyLimit || listOverhead + after.remoteBusList > replyLimit ||
      listOverhead + after.busStatusList > replyLimit || listOverhead + after.busHealthList > replyLimit ||
      after.watchBurst > watchBurstLimit())
    return Shortfall::bytes;
  return Shortfall::none;
}

}  // namespace PellixBroker
