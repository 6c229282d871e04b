// The picker's four content states, its sections, its selection rules, its rows, and the
// picker over a catalog.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QImage>
#include <QTest>

#include "CatalogFakes.h"
#include "PellixUI/BusCatalog.h"
#include "PellixUI/BusPalette.h"
#include "PellixUI/BusPicker.h"
#include "PellixUI/BusRow.h"
#include "TestApp.h"

using namespace PellixUI;
using namespace PellixUITesting;
using PellixProtocol::BusHealth;

namespace {

const std::string installText =
    "Pellix isn\u2019t installed. It connects to your CAN adapters and shares each bus with this app.";
const std::string emptyText =
    "No buses found. Pellix provides them \u2014 adapters, virtual buses and the Demo Bus all appear here once "
    "it\u2019s running.";

std::vector<BusListItem> someBuses(int count) {
  std::vector<CANCore::CANDeviceInfo> devices;
  for (int i = 0; i < count; ++i) devices.push_back(device("vcan" + std::to_string(i), 100 + i));
  return BusListItem::join(devices, {}, {}, {}, {});
}

// The picker replaces its body on every change and deletes the old one later: look only at
// what is on show.
template <class W>
W* shown(const QWidget& widget, const char* name) {
  for (auto* child : widget.findChildren<W*>(name))
    if (child->isVisibleTo(&widget)) return child;
  return nullptr;
}

std::string labelText(const QWidget& widget, const char* name) {
  auto* label = shown<QLabel>(widget, name);
  return label ? label->text().toStdString() : std::string("<none>");
}

QPushButton* retryButton(const QWidget& widget) { return shown<QPushButton>(widget, "retry"); }

class BusPickerTest : public ::testing::Test {
 protected:
  BusPickerTest() { testApp(); }

  BusSelection singleSelection(bool allowsDeselection) {
    return BusSelection::single(BusBinding<std::optional<std::uint64_t>>::to(chosen), allowsDeselection);
  }

  std::optional<std::uint64_t> chosen;
  std::set<std::uint64_t> chosenSet;
};

TEST_F(BusPickerTest, ContentShowsTheFirstStateThatApplies) {
  struct Case {
    const char* what;
    int buses;
    std::optional<std::string> error;
    bool missing;
    BusPicker::State state;
    std::string prompt;
  };
  const Case cases[] = {
      {"list beats both", 2, "broken", true, BusPicker::State::list, "<none>"},
      {"install beats error", 0, "broken", true, BusPicker::State::notInstalled, installText},
      {"error", 0, "Pellix isn\u2019t running.", false, BusPicker::State::discoveryError, "Pellix isn\u2019t running."},
      {"empty", 0, std::nullopt, false, BusPicker::State::empty, emptyText},
  };
  for (const auto& c : cases) {
    BusPickerContent content;
    content.buses = someBuses(c.buses);
    content.discoveryError = c.error;
    content.pellixIsMissing = c.missing;
    content.onRetry = [] {};
    BusPicker picker("Choose a bus", singleSelection(false), content);
    EXPECT_EQ(picker.state(), c.state) << c.what;
    EXPECT_EQ(labelText(picker, "prompt"), c.prompt) << c.what;
    EXPECT_EQ(picker.rows().size(), static_cast<std::size_t>(c.buses)) << c.what;
    EXPECT_EQ(labelText(picker, "download") != "<none>", c.state == BusPicker::State::notInstalled) << c.what;
    EXPECT_EQ(retryButton(picker) != nullptr, c.state != BusPicker::State::list) << c.what;
  }
}

TEST_F(BusPickerTest, TheRetryButtonNeedsAnAction) {
  for (auto [error, missing] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"x", false}, {std::nullopt, true}}) {
    BusPickerContent content;
    content.discoveryError = error;
    content.pellixIsMissing = missing;
    BusPicker without("t", singleSelection(false), content);
    EXPECT_EQ(retryButton(without), nullptr);

    int retries = 0;
    content.onRetry = [&] { ++retries; };
    BusPicker with("t", singleSelection(false), content);
    ASSERT_NE(retryButton(with), nullptr);
    EXPECT_EQ(retryButton(with)->text().toStdString(), "Retry Discovery");
    QTest::mouseClick(retryButton(with), Qt::LeftButton);
    EXPECT_EQ(retries, 1);
  }
}

TEST_F(BusPickerTest, TheFooterShowsOnlyUnderAListAndTheMessageAlways) {
  BusPickerContent content;
  content.message = BusPickerMessage::failure("Could not open vcan0");
  auto* footer = new QPushButton("Open");  // the picker becomes its parent
  BusPicker picker("t", singleSelection(false), content, footer);
  EXPECT_FALSE(footer->isVisibleTo(&picker));
  EXPECT_EQ(labelText(picker, "message"), "Could not open vcan0");
  const QColor failureColor = shown<QLabel>(picker, "message")->palette().color(QPalette::WindowText);

  content.buses = someBuses(1);
  picker.setContent(content);
  EXPECT_TRUE(footer->isVisibleTo(&picker));
  picker.setMessage(BusPickerMessage::note("Opened vcan0"));
  EXPECT_EQ(labelText(picker, "message"), "Opened vcan0");
  EXPECT_NE(shown<QLabel>(picker, "message")->palette().color(QPalette::WindowText), failureColor);
  EXPECT_EQ(failureColor, BusPalette::color(BusTint::fault, picker.palette()));
  picker.setMessage(std::nullopt);
  EXPECT_EQ(labelText(picker, "message"), "<none>");

  BusPicker noFooter("t", singleSelection(false), content);
  EXPECT_EQ(noFooter.findChild<QWidget*>("footer"), nullptr);
}

TEST_F(BusPickerTest, PickingFollowsTheSelectionRules) {
  std::vector<std::optional<std::uint64_t>> seenAtPick;
  auto content = [&] {
    BusPickerContent c;
    c.buses = someBuses(2);
    c.onPick = [&](const BusListItem&) { seenAtPick.push_back(chosen); };
    return c;
  };
  auto click = [](BusPicker& picker, std::size_t row) {
    QTest::mouseClick(picker.rows().at(row)->parentWidget(), Qt::LeftButton);
  };

  BusPicker deselecting("t", singleSelection(true), content());
  click(deselecting, 0);
  EXPECT_EQ(chosen, 100u);
  EXPECT_TRUE(deselecting.rows()[0]->isSelected());
  click(deselecting, 0);
  EXPECT_EQ(chosen, std::nullopt);
  EXPECT_FALSE(deselecting.rows()[0]->isSelected());
  EXPECT_EQ(seenAtPick, (std::vector<std::optional<std::uint64_t>>{100u, std::nullopt}));  // after the change

  BusPicker sticky("t", singleSelection(false), content());
  click(sticky, 1);
  click(sticky, 1);
  EXPECT_EQ(chosen, 101u);
  click(sticky, 0);
  EXPECT_EQ(chosen, 100u);
  EXPECT_FALSE(sticky.rows()[1]->isSelected());

  BusPicker many("t", BusSelection::multiple(BusBinding<std::set<std::uint64_t>>::to(chosenSet)), content());
  click(many, 0);
  click(many, 1);
  EXPECT_EQ(chosenSet, (std::set<std::uint64_t>{100, 101}));
  click(many, 0);
  EXPECT_EQ(chosenSet, std::set<std::uint64_t>{101});
  EXPECT_FALSE(many.rows()[0]->isSelected());
  EXPECT_TRUE(many.rows()[1]->isSelected());
}

TEST_F(BusPickerTest, ASingleSelectionIsNeverTrueWhileEmpty) {
  const auto selection = singleSelection(true);
  EXPECT_FALSE(selection.isSelected(0));
  chosen = 0;
  EXPECT_TRUE(selection.isSelected(0));
}

TEST_F(BusPickerTest, TheListScrollsOnlyBeyondItsMaximumHeight) {
  BusPickerContent content;
  content.buses = someBuses(2);
  BusPicker shortList("t", singleSelection(false), content);
  auto* list = shown<QScrollArea>(shortList, "list");
  ASSERT_NE(list, nullptr);
  EXPECT_LT(list->height(), BusPickerMetrics::maximumListHeight);
  EXPECT_GE(list->height(), shortList.rows()[0]->sizeHint().height() * 2);

  content.buses = someBuses(40);
  BusPicker longList("t", singleSelection(false), content);
  EXPECT_EQ(shown<QScrollArea>(longList, "list")->height(), BusPickerMetrics::maximumListHeight);
  EXPECT_GT(shown<QScrollArea>(longList, "list")->widget()->sizeHint().height(),
            BusPickerMetrics::maximumListHeight);
  longList.adjustSize();
  shortList.adjustSize();
  EXPECT_EQ(longList.width(), BusPickerMetrics::width);
  EXPECT_LT(shortList.height(), longList.height());
}

TEST_F(BusPickerTest, RowsDescribeThemselves) {
  auto buses = BusListItem::previewSamples();
  BusRow selected(buses[0], true);
  EXPECT_EQ(selected.accessibleLabel().toStdString(), "CANable 2.0, cnbl0014 (207A35A1), On bus, selected");
  EXPECT_EQ(selected.toolTip().toStdString(), "On bus");
  EXPECT_EQ(selected.summaryLabel(), nullptr);

  BusRow idle(buses[3], false);
  EXPECT_EQ(idle.accessibleLabel().toStdString(), "Virtual Bus, vcan0, Idle");
  idle.setSelected(true);
  EXPECT_TRUE(idle.accessibleLabel().endsWith(", selected"));

  BusRow unreachable(buses[7], false);
  ASSERT_NE(unreachable.summaryLabel(), nullptr);
  EXPECT_EQ(unreachable.summaryLabel()->text().toStdString(), "No route to host 192.168.7.20");
  EXPECT_EQ(unreachable.summaryLabel()->palette().color(QPalette::WindowText),
            BusPalette::proseColor(BusHealth::Severity::error, unreachable.palette()));
}

// Rows sit inside buttons in a scroll area: their texts must still draw in the row's own colours,
// taken from the picker's palette, also after it changes.
TEST_F(BusPickerTest, RowColoursFollowThePickersPalette) {
  BusPickerContent content;
  content.buses = {BusListItem::previewSamples()[7]};
  BusPicker picker("t", singleSelection(false), content);
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  dark.setColor(QPalette::WindowText, Qt::white);
  picker.setPalette(dark);
  ASSERT_EQ(picker.rows().size(), 1u);
  auto* summary = picker.rows()[0]->summaryLabel();
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->foregroundRole(), QPalette::WindowText);
  EXPECT_EQ(summary->palette().color(QPalette::WindowText), BusPalette::errorProseColor(ColorScheme::dark));

  // What is drawn: the summary's pixels carry the error colour.
  picker.adjustSize();
  const QImage image = picker.grab().toImage();
  const QRect area(summary->mapTo(&picker, QPoint(0, 0)), summary->size());
  bool reddish = false;
  for (int y = area.top(); y <= area.bottom() && !reddish; ++y)
    for (int x = area.left(); x <= area.right() && !reddish; ++x) {
      const QColor c = image.pixelColor(x, y);
      reddish = c.red() > c.green() + 60;
    }
  EXPECT_TRUE(reddish);
}

// Names, reasons and errors come from the broker and its peers: they are never markup.
TEST_F(BusPickerTest, EveryTextFromTheBrokerIsPlainText) {
  auto bus = someBuses(1)[0];
  bus.device.model = "<b>Bold</b> adapter";
  bus.device.name = "<img src=x>";
  bus.unreachableReason = "<a href='file:///etc/passwd'>click</a>";
  BusRow row(bus, false);
  for (auto* label : {row.titleLabel(), row.detailLabel(), row.summaryLabel()}) {
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
  }
  EXPECT_EQ(row.titleLabel()->text().toStdString(), "<b>Bold</b> adapter");
  EXPECT_EQ(row.summaryLabel()->text().toStdString(), "<a href='file:///etc/passwd'>click</a>");

  BusPickerContent content;
  content.discoveryError = "<h1>Pellix</h1>";
  content.message = BusPickerMessage::note("<i>note</i>");
  BusPicker picker("<u>Title</u>", singleSelection(false), content);
  for (const char* name : {"prompt", "message", "title"}) {
    auto* label = picker.findChild<QLabel*>(name);
    ASSERT_NE(label, nullptr) << name;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
  }
  EXPECT_EQ(labelText(picker, "prompt"), "<h1>Pellix</h1>");
}

class CatalogPickerTest : public BusPickerTest {
 protected:
  std::shared_ptr<FakeBusSource> source = std::make_shared<FakeBusSource>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  BusCatalog catalog{source, std::chrono::milliseconds(1000), timers};
};

TEST_F(CatalogPickerTest, OnScreenItStartsTheCatalogAndKeepsItLive) {
  BusPicker first("t", catalog, singleSelection(false));
  BusPicker second("t", catalog, singleSelection(false));
  EXPECT_FALSE(catalog.isRunning());
  first.show();
  EXPECT_TRUE(catalog.isRunning());
  EXPECT_EQ(catalog.liveUpdateCount(), 1);
  second.show();
  EXPECT_EQ(catalog.liveUpdateCount(), 2);
  first.hide();
  EXPECT_EQ(catalog.liveUpdateCount(), 1);
  EXPECT_TRUE(catalog.isPolling());
  first.show();
  EXPECT_EQ(catalog.liveUpdateCount(), 2);
  EXPECT_EQ(source->deviceEventsCalls, 1);  // started once
  {
    BusPicker third("t", catalog, singleSelection(false));
    third.show();
    EXPECT_EQ(catalog.liveUpdateCount(), 3);
  }
  EXPECT_EQ(catalog.liveUpdateCount(), 2);  // a picker destroyed on screen gives its user up
  first.hide();
  second.hide();
  EXPECT_FALSE(catalog.isPolling());
  EXPECT_TRUE(catalog.isRunning());  // hiding never stops the catalog
}

TEST_F(CatalogPickerTest, FollowsTheCatalogAndRetriesThroughIt) {
  BusPicker picker("t", catalog, singleSelection(false));
  picker.show();
  EXPECT_EQ(picker.state(), BusPicker::State::empty);
  source->connect(device("vcan0", 1));
  ASSERT_TRUE(pumpUntil([&] { return picker.rows().size() == 1; }));
  EXPECT_EQ(picker.state(), BusPicker::State::list);
  source->disconnect(device("vcan0", 1));
  source->stream()->finish();
  ASSERT_TRUE(pumpUntil([&] { return picker.state() == BusPicker::State::discoveryError; }));
  EXPECT_EQ(labelText(picker, "prompt"), "Pellix isn\u2019t running.");
  ASSERT_NE(retryButton(picker), nullptr);
  QTest::mouseClick(retryButton(picker), Qt::LeftButton);
  EXPECT_EQ(source->deviceEventsCalls, 2);
  EXPECT_TRUE(catalog.isRunning());
  EXPECT_EQ(picker.state(), BusPicker::State::empty);
}

}  // namespace
