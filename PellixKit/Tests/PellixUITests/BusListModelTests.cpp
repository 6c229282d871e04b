// The Qt list model over a catalog's list.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "CatalogFakes.h"
#include "PellixUI/BusCatalog.h"
#include "PellixUI/BusListModel.h"
#include "TestApp.h"

using namespace PellixUI;
using namespace PellixUITesting;

namespace {

// Both spies are attached before the first setBuses and their counts add up over the whole test,
// so reset stays at 1 after the first fill and changed stays at 1 after the single edit.
TEST(BusListModel, RowsAndRolesFollowTheList) {
  testApp();
  BusListModel model;
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  auto buses = BusListItem::previewSamples();
  model.setBuses(buses);
  EXPECT_EQ(model.rowCount(), 8);
  EXPECT_EQ(reset.count(), 1);
  // Rows count from zero: index 2 is the third sample, the same element as buses[2] below.
  const auto second = model.index(2);
  EXPECT_EQ(model.data(second, Qt::DisplayRole).toString().toStdString(), "PCAN-USB");
  EXPECT_EQ(model.data(second, BusListModel::NameRole).toString().toStdString(), "pcan0031");
  EXPECT_EQ(model.data(second, BusListModel::DetailRole).toString().toStdString(), "pcan0031 (0042)");
  EXPECT_EQ(model.data(second, BusListModel::SummaryRole).toString().toStdString(), "Error passive: 96 receive errors");
  EXPECT_EQ(model.data(second, Qt::ToolTipRole).toString().toStdString(), "Error passive: 96 receive errors");
  EXPECT_EQ(model.data(second, BusListModel::TintRole).toInt(), static_cast<int>(BusTint::caution));
  EXPECT_EQ(model.data(second, BusListModel::HandleRole).value<quint64>(), buses[2].id());
  // A bus with nothing to report answers with an invalid variant, not an empty string, so a view
  // can tell the two apart.
  EXPECT_FALSE(model.data(model.index(0), BusListModel::SummaryRole).isValid());
  EXPECT_FALSE(model.data(model.index(0), Qt::DecorationRole).value<QIcon>().isNull());
  // With eight rows the last index is 7; asking for row 8 must give an empty answer.
  EXPECT_FALSE(model.data(model.index(8), Qt::DisplayRole).isValid());

  // The same rows with one changed value: that row changes, the model is not reset.
  buses[2].isActive = false;
  model.setBuses(buses);
  EXPECT_EQ(reset.count(), 1);
  ASSERT_EQ(changed.count(), 1);
  // The first argument of dataChanged is the top left index, which names the edited row.
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 2);
  model.setBuses(buses);  // no change at all: no signal
  EXPECT_EQ(changed.count(), 1);
  buses.pop_back();
  // Losing the last bus must also go through as a row removal, so reset stays at 1.
  model.setBuses(buses);
  EXPECT_EQ(reset.count(), 1);
  EXPECT_EQ(model.rowCount(), 7);
}

// Buses that come, go and move change only their own rows: the others, and what views keep of
// them (persistent indexes: selection, current row), stay.
TEST(BusListModel, OnlyTheRowsOfBusesThatChangedAreInsertedRemovedOrMoved) {
  testApp();
  BusListModel model;
  auto buses = BusListItem::previewSamples();
  model.setBuses(buses);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  std::vector<QPersistentModelIndex> kept;
  // The indexes are taken before the change. Qt carries persistent indexes along only if the model
  // announces its inserts, removals and moves.
  for (int row = 0; row < model.rowCount(); ++row) kept.emplace_back(model.index(row));

  auto next = buses;
  BusListItem arrival = buses[3];
  // The arrival is a copy of buses[3], so it needs a handle of its own to count as another bus.
  arrival.device.handle = 77;
  arrival.device.name = "vcan1";
  // Each step uses the positions left by the one before. With N as the arrival, 0 1 2 3 4 5 6 7
  // becomes 0 2 3 4 5 6 7, then N 0 2 3 4 5 6 7, then N 0 2 3 4 6 5 7. So next[2] is still the old
  // buses[2].
  next.erase(next.begin() + 1);             // gone
  next.insert(next.begin(), arrival);       // came, at the top
  std::swap(next[5], next[6]);              // two swapped places
  next[2].health = {PellixProtocol::BusHealth::Severity::warning, "Error passive"};  // changed
  model.setBuses(next);

  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(removed.count(), 1);
  // Two neighbours that swap places need one move: one row passes over the other.
  EXPECT_EQ(moved.count(), 1);
  EXPECT_EQ(changed.count(), 1);
  ASSERT_EQ(model.rowCount(), static_cast<int>(next.size()));
  for (int row = 0; row < model.rowCount(); ++row)
    EXPECT_EQ(model.data(model.index(row), BusListModel::HandleRole).value<quint64>(), next[row].id()) << row;
  EXPECT_FALSE(kept[1].isValid());  // the row of the bus that went
  // A surviving index must still lead to its own bus, wherever that row is now: kept[5] was row 5
  // and is now row 6.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i == 1) continue;
    ASSERT_TRUE(kept[i].isValid()) << i;
    EXPECT_EQ(kept[i].data(BusListModel::HandleRole).value<quint64>(), buses[i].id()) << i;
  }
}

TEST(BusListModel, FollowsACatalog) {
  testApp();
  auto source = std::make_shared<FakeBusSource>();
  BusCatalog catalog(source, std::chrono::milliseconds(1000), std::make_shared<ManualTimers>());
  // The model is declared after the catalog it follows, so it is destroyed first.
  BusListModel model(catalog);
  catalog.start();
  source->connect(device("vcan1", 1));
  // The event may need turns of the event loop to reach the model, so the test waits for the row
  // count instead of reading it at once.
  ASSERT_TRUE(pumpUntil([&] { return model.rowCount() == 1; }));
  source->disconnect(device("vcan1", 1));
  ASSERT_TRUE(pumpUntil([&] { return model.rowCount() == 0; }));
}

}  // namespace
