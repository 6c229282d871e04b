// The join of devices with status rows, health entries and bus names, and the item's texts.

#include <gtest/gtest.h>

#include "PellixUI/BusListItem.h"

using namespace PellixUI;
using CANCore::CANDeviceInfo;
using CANCore::CANMode;
using PellixProtocol::BusHealth;
using PellixProtocol::BusHealthEntry;
using PellixProtocol::BusReachability;
using PellixProtocol::BusStatus;
using Severity = BusHealth::Severity;

namespace {

// The model text is built from the name, so a title and a detail taken from the wrong field can be
// told apart.
CANDeviceInfo device(std::string name, std::uint64_t handle, std::optional<std::string> serial = {}) {
  return CANDeviceInfo(name, "Model " + name, 1, 2, std::nullopt, std::move(serial), handle);
}

// The defaults describe a reachable bus in normal mode without a reason, so a test spells out only
// what it is about.
BusStatus row(std::uint64_t handle, std::string name, bool onBus, CANMode mode = CANMode::normal,
              std::optional<std::string> reason = {}, BusReachability reachability = BusReachability::reachable) {
  BusStatus s;
  s.handle = handle;
  s.name = std::move(name);
  s.onBus = onBus;
  s.mode = mode;
  s.unreachable = std::move(reason);
  s.reachability = reachability;
  return s;
}

TEST(BusListJoin, MatchesStatusAndHealthByHandleFirstThenByName) {
  // For can1, row 2 wins by handle although row 7 has its name. No row has handle 1, so can0 falls
  // back to its name and takes row 99. Health entries follow the same rule: of the two with handle
  // 2, the first one counts.
  const auto items = BusListItem::join(
      {device("can0", 1), device("can1", 2), device("can2", 3)},
      {row(99, "can0", true, CANMode::listenOnly, "gone"),  // name match for can0
       row(2, "other", true, CANMode::loopback),            // handle match for can1 ...
       row(7, "can1", false),                               // ... which ignores its name's row
       row(3, "x", true), row(3, "y", false)},              // two rows with handle 3: the first wins
      {{98, "can0", {Severity::warning, "w"}}, {2, "zzz", {Severity::error, "e"}}, {2, "can1", {}}},
      {}, {});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].isActive);
  EXPECT_EQ(items[0].mode, CANMode::listenOnly);
  EXPECT_EQ(items[0].unreachableReason, "gone");
  EXPECT_EQ(items[0].health, (BusHealth{Severity::warning, "w"}));
  EXPECT_TRUE(items[1].isActive);
  EXPECT_EQ(items[1].mode, CANMode::loopback);
  EXPECT_EQ(items[1].health, (BusHealth{Severity::error, "e"}));
  EXPECT_TRUE(items[2].isActive);
  // No health entry fits can2 by handle or by name, which leaves it ok.
  EXPECT_EQ(items[2].health, BusHealth::ok());
  // The items keep the order of the devices given and carry them unchanged; the matched rows'
  // names and handles do not replace the device's own.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(items[i].device, (std::vector{device("can0", 1), device("can1", 2), device("can2", 3)})[i]);
}

TEST(BusListJoin, KindAndReachabilityWithoutStatus) {
  // The device "both" is in the virtual and the remote names, and virtual wins. With no status row
  // a remote bus is unknown, while the other kinds count as reachable.
  const auto items = BusListItem::join({device("a", 1), device("v", 2), device("r", 3), device("both", 4)}, {}, {},
                                       {"v", "both"}, {"r", "both"});
  ASSERT_EQ(items.size(), 4u);
  const BusKind kinds[] = {BusKind::adapter, BusKind::virtualBus, BusKind::remote, BusKind::virtualBus};
  const BusReachability reach[] = {BusReachability::reachable, BusReachability::reachable, BusReachability::unknown,
                                   BusReachability::reachable};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i].kind, kinds[i]) << i;
    EXPECT_EQ(items[i].reachability, reach[i]) << i;
    EXPECT_FALSE(items[i].isActive);
    EXPECT_EQ(items[i].mode, CANMode::normal);
    EXPECT_EQ(items[i].health, BusHealth::ok());
    EXPECT_FALSE(items[i].unreachableReason);
  }
}

TEST(BusListJoin, VirtualIsAlwaysReachableAndRemoteTakesTheRowsReachability) {
  // Both rows say unreachable, but only the remote bus takes it over.
  const auto items = BusListItem::join(
      {device("v", 1), device("r", 2)},
      {row(1, "v", false, CANMode::normal, {}, BusReachability::unreachable),
       row(2, "r", false, CANMode::normal, "no route", BusReachability::unreachable)},
      {}, {"v"}, {"r"});
  EXPECT_EQ(items[0].reachability, BusReachability::reachable);
  EXPECT_EQ(items[1].reachability, BusReachability::unreachable);
  EXPECT_EQ(items[1].unreachableReason, "no route");
}

TEST(BusListJoin, NoDevicesGiveNoItems) {
  // Devices lead the join: status rows, health entries and names add to a device and do not create
  // items by themselves.
  EXPECT_TRUE(BusListItem::join({}, {row(1, "a", true)}, {{1, "a", {}}}, {"a"}, {}).empty());
}

TEST(BusListItem, DetailSummaryAndSeverity) {
  // A copy that is edited below. The texts are worked out from the fields at each call, so every
  // change shows in the next check.
  auto item = BusListItem::join({device("cnbl0014", 5, "207A")}, {}, {}, {}, {})[0];
  EXPECT_EQ(item.id(), 5u);
  EXPECT_EQ(item.title(), "Model cnbl0014");
  EXPECT_EQ(item.detail(), "cnbl0014 (207A)");
  item.mode = CANMode::listenOnly;
  EXPECT_EQ(item.detail(), "cnbl0014 (207A) \u00B7 read-only");
  item.mode = CANMode::loopback;
  // An empty serial number counts as none, so no empty brackets appear. Loopback adds no note
  // either; of the modes tried here, listen-only alone does.
  item.device.serialNumber = "";
  EXPECT_EQ(item.detail(), "cnbl0014");

  item.health = {Severity::warning, std::nullopt};
  EXPECT_EQ(item.summary(), std::nullopt);
  // The severity stands without a text, so a caller cannot conclude from a missing summary that
  // the bus is well.
  EXPECT_EQ(item.summarySeverity(), Severity::warning);
  item.health = {Severity::info, "fyi"};
  EXPECT_EQ(item.summary(), std::nullopt);
  item.health = {Severity::error, "Bus off"};
  EXPECT_EQ(item.summary(), "Bus off");
  item.health = BusHealth::ok();
  // A reason supplies the summary and raises the severity to error even though the health is ok.
  item.unreachableReason = "refused";
  EXPECT_EQ(item.summary(), "refused");
  EXPECT_EQ(item.summarySeverity(), Severity::error);
}

// Names may repeat, as "a" does with handles 1 and 3. The name finds the first of them, so the
// later one can be reached by handle only.
TEST(BusListItem, LookUpsReturnTheFirstMatch) {
  const auto items = BusListItem::join({device("a", 1), device("b", 2), device("a", 3)}, {}, {}, {}, {});
  ASSERT_NE(busNamed(items, "a"), nullptr);
  EXPECT_EQ(busNamed(items, "a")->id(), 1u);
  // Names are matched with case, and a miss gives a null pointer, which callers have to check for.
  EXPECT_EQ(busNamed(items, "A"), nullptr);
  ASSERT_NE(busWithHandle(items, 3), nullptr);
  EXPECT_EQ(busWithHandle(items, 3)->device.name, "a");
  EXPECT_EQ(busWithHandle(items, 4), nullptr);
  EXPECT_EQ(BusListItem::previewSamples().size(), 8u);
}

}  // namespace
