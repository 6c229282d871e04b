// The bus table on its own: whatever enters, changes or leaves it, its names and its count of what
// the buses cost in the list replies stay those of the buses it holds.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BusTableChecks.h"
#include "CANCore/CANError.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/BusTable.h"

namespace PellixBroker {
namespace {

using BusTableTesting::expectInStep;
using BusTableTesting::makeBus;
using PellixCannelloni::CannelloniConfig;
using PellixCannelloni::CannelloniTransport;

CannelloniConfig host(std::string text) { return {std::move(text), 20000, CannelloniTransport::tcp, 0}; }

TEST(BusTable, CountsEveryBusAsItIsNowThroughAdditionsRenamesNewHostsAndRemovals) {
  BusTable table;
  auto vcan0 = makeBus(BusKind::virtualBus, "vcan0", Broker::virtualHandleBase);
  auto lab = makeBus(BusKind::remote, "lab", Broker::remoteHandleBase, host("10.0.0.7"));
  auto adapter = makeBus(BusKind::physical, "pcan1a2b", 0x1234);
  table.insert(vcan0);
  table.insert(lab);
  table.insert(adapter);
  expectInStep(table, {vcan0, lab, adapter});

  table.reconfigure(*lab, "lab", host(std::string(30000, 'h')));  // a new host only
  EXPECT_EQ(lab->remoteConnection->host, std::string(30000, 'h'));
  expectInStep(table, {vcan0, lab, adapter});
  table.reconfigure(*lab, std::string(20000, 'n'), host("10.0.0.8"));  // a new name and host
  EXPECT_EQ(lab->info.name, std::string(20000, 'n'));
  EXPECT_FALSE(table.isNameTaken("lab"));
  expectInStep(table, {vcan0, lab, adapter});

  // A record that is no longer the one under its handle changes nothing when it leaves.
  auto stale = makeBus(BusKind::physical, "pcan1a2b", 0x1234);
  EXPECT_FALSE(table.erase(stale));
  expectInStep(table, {vcan0, lab, adapter});

  EXPECT_TRUE(table.erase(lab));
  EXPECT_FALSE(table.erase(lab));
  expectInStep(table, {vcan0, adapter});
  EXPECT_TRUE(table.erase(vcan0));
  EXPECT_TRUE(table.erase(adapter));
  expectInStep(table, {});
  EXPECT_EQ(table.cost(), BusListCost{});
}

TEST(BusTable, AdaptersMayShareANameWhichStaysTakenUntilTheLastLeaves) {
  BusTable table;
  auto first = makeBus(BusKind::physical, "slcan0", 10);
  auto second = makeBus(BusKind::physical, "slcan0", 11);
  table.insert(second);
  table.insert(first);
  EXPECT_EQ(table.findNamed("slcan0"), first);  // the lowest handle
  EXPECT_EQ(table.findNamed("slcan0", {BusKind::virtualBus}), nullptr);
  EXPECT_TRUE(table.erase(first));
  EXPECT_EQ(table.findNamed("slcan0"), second);
  EXPECT_EQ(table.freeName("slcan0", "vcan"), std::nullopt);
  EXPECT_TRUE(table.erase(second));
  EXPECT_EQ(table.freeName("slcan0", "vcan"), "slcan0");
}

TEST(BusTable, ABusUnderAHandleTheTableHoldsIsRefusedAndTheBusThereStays) {
  BusTable table;
  auto adapter = makeBus(BusKind::physical, "pcan1a2b", 0x1234);
  table.insert(adapter);
  EXPECT_THROW(table.insert(makeBus(BusKind::physical, "cnbl0112", 0x1234)), std::logic_error);
  EXPECT_FALSE(table.isNameTaken("cnbl0112"));
  expectInStep(table, {adapter});
}

TEST(BusTable, ARefusedAdditionOrChangeLeavesTheTableAsItWas) {
  BusTable table;
  auto lab = makeBus(BusKind::remote, "lab", Broker::remoteHandleBase, host("10.0.0.7"));
  table.insert(lab);
  std::vector<SharedBusPtr> held{lab};
  // Virtual buses with names half the longest until one is refused.
  for (std::uint64_t i = 0;; ++i) {
    auto bus = makeBus(BusKind::virtualBus, std::string(0x8000, 'v') + std::to_string(i), Broker::virtualHandleBase + i);
    try {
      table.insert(bus);
    } catch (const CANCore::CANException& e) {
      EXPECT_EQ(e.error().kind, CANCore::CANError::Kind::notSupported);
      EXPECT_FALSE(table.contains(bus->info.handle));
      EXPECT_FALSE(table.isNameTaken(bus->info.name));
      break;
    }
    held.push_back(bus);
    ASSERT_LT(i, 1000u) << "never refused";
  }
  expectInStep(table, held);
  // An adapter is never refused, though the lists are as long as clients may make them.
  auto adapter = makeBus(BusKind::physical, "pcan1a2b", 0x1234);
  table.insert(adapter);
  held.push_back(adapter);
  expectInStep(table, held);

  // The remote bus is refused a name longer than the room left, and keeps its own.
  const BusListCost before = table.cost();
  EXPECT_THROW(table.checkReconfigure(*lab, std::string(0xFFFF, 'n'), host("10.0.0.8")), CANCore::CANException);
  EXPECT_THROW(table.reconfigure(*lab, std::string(0xFFFF, 'n'), host("10.0.0.8")), CANCore::CANException);
  EXPECT_TRUE(lab->info.name == "lab") << "renamed";  // a name this long is compared, not printed
  EXPECT_EQ(lab->remoteConnection->host, "10.0.0.7");
  EXPECT_EQ(table.cost(), before);
  expectInStep(table, held);
}

TEST(BusTable, ClearingForgetsEveryBusItsNameAndTheNamesChosen) {
  BusTable table;
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto name = table.freeName("", "vcan");
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "vcan" + std::to_string(i));
    table.insert(makeBus(BusKind::virtualBus, *name, Broker::virtualHandleBase + i));
  }
  const auto all = table.clear();
  EXPECT_EQ(all.size(), 3u);
  expectInStep(table, {});
  EXPECT_EQ(table.freeName("", "vcan"), "vcan0");
  EXPECT_EQ(table.freeName("vcan1", "vcan"), "vcan1");
}

}  // namespace
}  // namespace PellixBroker
