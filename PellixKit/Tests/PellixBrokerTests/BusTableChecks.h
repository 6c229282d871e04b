#pragma once
// Buses for tests of the bus table on its own, and the check that the table is in step with the
// buses it holds: its names and its count of what they cost in the list replies; and how a failing
// check shows such a cost.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "FakeMonitor.h"
#include "PellixBroker/BusListBudget.h"
#include "PellixBroker/BusTable.h"

namespace PellixBroker {

/// GoogleTest's printer of a cost, beside the type where it is looked up: each count by name.
inline void PrintTo(const BusListCost& cost, std::ostream* out) {
  *out << "{virtualBusList " << cost.virtualBusList << ", remoteBusList " << cost.remoteBusList << ", busStatusList "
       << cost.busStatusList << ", busHealthList " << cost.busHealthList << ", watchBurst " << cost.watchBurst
       << ", virtualEntries " << cost.virtualEntries << ", remoteEntries " << cost.remoteEntries << ", entries "
       << cost.entries << "}";
}

}  // namespace PellixBroker

namespace PellixBroker::BusTableTesting {

/// A bus of `kind` described as the broker describes one (an adapter as a driver does).
inline SharedBusPtr makeBus(BusKind kind, std::string name, std::uint64_t handle,
                            std::optional<PellixCannelloni::CannelloniConfig> connection = {}) {
  CANCore::CANDeviceInfo info = kind == BusKind::physical ? BrokerFakes::adapterInfo(name, handle) : CANCore::CANDeviceInfo{};
  info.name = std::move(name);
  info.handle = handle;
  if (kind != BusKind::physical) {
    info.model = kind == BusKind::remote ? remoteBusModel : virtualBusModel;
    info.capabilities.modes = {CANCore::CANMode::normal};
  }
  return std::make_shared<SharedBus>(info, kind, connection, ChannelMaker{}, 0.0);
}

/// The table holds exactly `buses`, finds each by its name, and counts what they cost now.
inline void expectInStep(const BusTable& table, const std::vector<SharedBusPtr>& buses) {
  BusListCost sum;
  for (const auto& bus : buses) {
    SCOPED_TRACE(bus->info.name);
    sum += busListCost(*bus);
    EXPECT_TRUE(table.holds(bus));
    EXPECT_TRUE(table.isNameTaken(bus->info.name));
    const auto named = table.findNamed(bus->info.name);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->info.name, bus->info.name);
  }
  EXPECT_EQ(table.size(), buses.size());
  EXPECT_EQ(table.ordered().size(), buses.size());
  EXPECT_EQ(table.cost(), sum);
}

}  // namespace PellixBroker::BusTableTesting
