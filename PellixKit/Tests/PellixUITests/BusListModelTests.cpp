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

TEST(BusListModel, RowsAndRolesFollowTheList) {
  testApp();
  BusListModel model;
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  auto buses = BusListItem::previewSamples();
  model.setBuses(buses);
  EXPECT_EQ(model.rowCount(), 8);
  EXPECT_EQ(reset.count(), 1);
  const auto second = model.index(2);
  EXPECT_EQ(model.data(second, Qt::DisplayRole).toString().toStdString(), "PCAN-USB");
  EXPECT_EQ(model.data(second, BusListModel::NameRole).toString().toStdString(), "pcan0031");
  EXPECT_EQ(model.data(second, BusListModel::DetailRole).toString().toStdString(), "pcan0031 (0042)");
  EXPECT_EQ(model.data(second, BusListModel::SummaryRole).toString().toStdString(), "Error passive: 96 receive errors");
  EXPECT_EQ(model.data(second, Qt::ToolTipRole).toString().toStdString(), "Error passive: 96 receive errors");
  EXPECT_EQ(model.data(second, BusListModel::TintRole).toInt(), static_cast<int>(BusTint::caution));
  EXPECT_EQ(model.data(second, BusListModel::HandleRole).value<quint64>(), buses[2].id());
  EXPECT_FALSE(model.data(model.index(0), BusListModel::SummaryRole).isValid());
  EXPECT_FALSE(model.data(model.index(0), Qt::DecorationRole).value<QIcon>().isNull());
  EXPECT_FALSE(model.data(model.index(8), Qt::DisplayRole).isValid());

  // The same rows with one changed value: that row changes, the model is not reset.
  buses[2].isActive = false;
  model.setBuses(buses);
  EXPECT_EQ(reset.count(), 1);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 2);
  model.setBuses(buses);  // no change at all: no signal
  EXPECT_EQ(changed.count(), 1);
  buses.pop_back();
  model.setBuses(buses);
  EXPECT_EQ(reset.count(), 2);
  EXPECT_EQ(model.rowCount(), 7);
}

TEST(BusListModel, FollowsACatalog) {
  testApp();
  auto source = std::make_shared<FakeBusSource>();
  BusCatalog catalog(source, std::chrono::milliseconds(1000), std::make_shared<ManualTimers>());
  BusListModel model(catalog);
  catalog.start();
  source->connect(device("vcan1", 1));
  ASSERT_TRUE(pumpUntil([&] { return model.rowCount() == 1; }));
  source->disconnect(device("vcan1", 1));
  ASSERT_TRUE(pumpUntil([&] { return model.rowCount() == 0; }));
}

}  // namespace
