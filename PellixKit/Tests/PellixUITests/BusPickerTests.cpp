// The picker's four content states, its sections, its selection rules, its rows, and the
// picker over a catalog.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>

#include <functional>
#include <map>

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

// The prompts are compared character for character, so the typographic apostrophe and dashes
// count, and new wording in the picker has to be repeated here.
const std::string installText =
    "Pellix isn\u2019t installed. It connects to your CAN adapters and shares each bus with this app.";
const std::string emptyText =
    "No buses found. Pellix provides them \u2014 adapters, virtual buses and the Demo Bus all appear here once "
    "it\u2019s running.";

// Row i is named vcan<i> and has handle 100 + i, which is why the tests below expect 100 and 101
// after picking rows 0 and 1. The other inputs of the join stay empty.
std::vector<BusListItem> someBuses(int count) {
  std::vector<CANCore::CANDeviceInfo> devices;
  for (int i = 0; i < count; ++i) devices.push_back(device("vcan" + std::to_string(i), 100 + i));
  return BusListItem::join(devices, {}, {}, {}, {});
}

// The picker replaces its body on every change and deletes the old one later: look only at
// what is on show.
template <class W>
W* shown(const QWidget& widget, const char* name) {
  // Several children can carry one name while a replaced body waits for deletion. isVisibleTo asks
  // whether the child would show if the picker did, so it also works for a picker that was never
  // shown.
  for (auto* child : widget.findChildren<W*>(name))
    if (child->isVisibleTo(&widget)) return child;
  return nullptr;
}

std::string labelText(const QWidget& widget, const char* name) {
  auto* label = shown<QLabel>(widget, name);
  return label ? label->text().toStdString() : std::string("<none>");
}

QPushButton* retryButton(const QWidget& widget) { return shown<QPushButton>(widget, "retry"); }

QPalette darkPalette() {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(36, 36, 38));
  dark.setColor(QPalette::WindowText, QColor(235, 235, 240));
  // This blue has a qGray of 255 * 5 / 32 = 39, well under the 110 that the link test asks for on
  // dark, so a link drawn in it unchanged would fail there.
  dark.setColor(QPalette::Link, QColor(0, 0, 255));  // as a palette that only changed its surroundings
  return dark;
}

QPalette lightPalette() {
  QPalette light;
  light.setColor(QPalette::Window, QColor(246, 246, 246));
  light.setColor(QPalette::WindowText, Qt::black);
  return light;
}

// The lightest and the darkest grey level drawn inside a widget of the picker.
std::pair<int, int> greyRange(const QImage& image, const QWidget& picker, const QWidget& part) {
  // The part is mapped into the picker's coordinates, those of the grabbed image, and clipped to
  // it because reading a pixel outside an image is invalid.
  const QRect area = QRect(part.mapTo(&picker, QPoint(0, 0)), part.size()).intersected(image.rect());
  // The two start at the wrong ends so that the first pixel sets both; an empty area would return
  // them as they are, 0 and 255.
  int lightest = 0, darkest = 255;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const int grey = qGray(image.pixel(x, y));
      lightest = std::max(lightest, grey);
      darkest = std::min(darkest, grey);
    }
  return {lightest, darkest};
}

// The 24 characters of the serial number make the detail too long for the picker's width, and
// listen-only adds a marker behind it that has to survive the shortening.
BusListItem longSerialBus() {
  BusListItem bus = BusListItem::previewSamples()[1];  // a listen-only gs_usb adapter
  bus.device.serialNumber = "00A1B2C3D4E5F60718293A4B";
  return bus;
}

class BusPickerTest : public ::testing::Test {
 protected:
  // Qt needs an application object before any widget exists. Base classes are built first, so it
  // is also there for the members of fixtures derived from this one.
  BusPickerTest() { testApp(); }

  // The binding refers to the fixture's own field: a pick writes into chosen, the test can read or
  // set it directly, and pickers made in the same test share it.
  BusSelection singleSelection(bool allowsDeselection) {
    return BusSelection::single(BusBinding<std::optional<std::uint64_t>>::to(chosen), allowsDeselection);
  }

  std::optional<std::uint64_t> chosen;
  std::set<std::uint64_t> chosenSet;
};

// The cases run from the strongest state to the weakest. The first two also set what a weaker
// state would need, so they pin the precedence and not just each state by itself.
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
    // A retry action is set in every case, so a missing button in the list state comes from the
    // state and not from a missing action.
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
  // The three pairs lead to the empty, error and not installed states, the ones that can offer a
  // retry.
  for (auto [error, missing] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"x", false}, {std::nullopt, true}}) {
    BusPickerContent content;
    content.discoveryError = error;
    content.pellixIsMissing = missing;
    BusPicker without("t", singleSelection(false), content);
    EXPECT_EQ(retryButton(without), nullptr);

    int retries = 0;
    // The same content is used again with just the action added, so nothing else can explain the
    // button.
    content.onRetry = [&] { ++retries; };
    BusPicker with("t", singleSelection(false), content);
    ASSERT_NE(retryButton(with), nullptr);
    EXPECT_EQ(retryButton(with)->text().toStdString(), "Retry Discovery");
    // The click is sent straight to the button, so the picker need not be on screen.
    QTest::mouseClick(retryButton(with), Qt::LeftButton);
    EXPECT_EQ(retries, 1);
  }
}

// The picker starts without buses, so the footer must be hidden while the failure message already
// shows; adding one bus then brings the footer in.
TEST_F(BusPickerTest, TheFooterShowsOnlyUnderAListAndTheMessageAlways) {
  BusPickerContent content;
  content.message = BusPickerMessage::failure("Could not open vcan0");
  auto* footer = new QPushButton("Open");  // the picker becomes its parent
  BusPicker picker("t", singleSelection(false), content, footer);
  EXPECT_FALSE(footer->isVisibleTo(&picker));
  EXPECT_EQ(labelText(picker, "message"), "Could not open vcan0");
  // The colour is copied now because the next message may come with a new label.
  const QColor failureColor = shown<QLabel>(picker, "message")->palette().color(QPalette::WindowText);

  content.buses = someBuses(1);
  picker.setContent(content);
  EXPECT_TRUE(footer->isVisibleTo(&picker));
  // setMessage changes the message alone: the list and its footer stay as setContent left them.
  picker.setMessage(BusPickerMessage::note("Opened vcan0"));
  EXPECT_EQ(labelText(picker, "message"), "Opened vcan0");
  EXPECT_NE(shown<QLabel>(picker, "message")->palette().color(QPalette::WindowText), failureColor);
  EXPECT_EQ(failureColor, BusPalette::color(BusTint::fault, picker.palette()));
  picker.setMessage(std::nullopt);
  EXPECT_EQ(labelText(picker, "message"), "<none>");

  // Without a footer there must not even be an empty placeholder under that name.
  BusPicker noFooter("t", singleSelection(false), content);
  EXPECT_EQ(noFooter.findChild<QWidget*>("footer"), nullptr);
}

TEST_F(BusPickerTest, PickingFollowsTheSelectionRules) {
  std::vector<std::optional<std::uint64_t>> seenAtPick;
  auto content = [&] {
    BusPickerContent c;
    c.buses = someBuses(2);
    // The callback records the selection as it stands at the moment of the call, which shows
    // whether the binding was written before or after it.
    c.onPick = [&](const BusListItem&) { seenAtPick.push_back(chosen); };
    return c;
  };
  auto click = [](BusPicker& picker, std::size_t row) {
    // A row is the content of a button, its parent widget, and it is the button that takes the
    // click.
    QTest::mouseClick(picker.rows().at(row)->parentWidget(), Qt::LeftButton);
  };

  // With deselection allowed, the first click gives 100 and the second clears it to nothing;
  // onPick runs for both.
  BusPicker deselecting("t", singleSelection(true), content());
  click(deselecting, 0);
  EXPECT_EQ(chosen, 100u);
  EXPECT_TRUE(deselecting.rows()[0]->isSelected());
  click(deselecting, 0);
  EXPECT_EQ(chosen, std::nullopt);
  EXPECT_FALSE(deselecting.rows()[0]->isSelected());
  // This comparison has to come before the next pickers are clicked, since they append to the same
  // record.
  EXPECT_EQ(seenAtPick, (std::vector<std::optional<std::uint64_t>>{100u, std::nullopt}));  // after the change

  // Without deselection a second click on the chosen row changes nothing: 101 stays 101 until row
  // 0 replaces it with 100.
  BusPicker sticky("t", singleSelection(false), content());
  click(sticky, 1);
  click(sticky, 1);
  EXPECT_EQ(chosen, 101u);
  click(sticky, 0);
  EXPECT_EQ(chosen, 100u);
  EXPECT_FALSE(sticky.rows()[1]->isSelected());

  // In a set each click toggles its own bus and leaves the others alone: {100}, then {100, 101},
  // then {101}.
  BusPicker many("t", BusSelection::multiple(BusBinding<std::set<std::uint64_t>>::to(chosenSet)), content());
  click(many, 0);
  click(many, 1);
  EXPECT_EQ(chosenSet, (std::set<std::uint64_t>{100, 101}));
  click(many, 0);
  EXPECT_EQ(chosenSet, std::set<std::uint64_t>{101});
  EXPECT_FALSE(many.rows()[0]->isSelected());
  EXPECT_TRUE(many.rows()[1]->isSelected());
}

// Zero is a possible handle, so "nothing chosen" must not be treated as bus 0. The same question
// turns from false to true once chosen really holds 0.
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
  // Both rows must fit in full; a list that merely stayed under the maximum could still cut them
  // off.
  EXPECT_GE(list->height(), shortList.rows()[0]->sizeHint().height() * 2);

  content.buses = someBuses(40);
  BusPicker longList("t", singleSelection(false), content);
  EXPECT_EQ(shown<QScrollArea>(longList, "list")->height(), BusPickerMetrics::maximumListHeight);
  // The rows really are taller than the maximum, so the height above comes from the limit and not
  // from forty rows that happen to fit.
  EXPECT_GT(shown<QScrollArea>(longList, "list")->widget()->sizeHint().height(),
            BusPickerMetrics::maximumListHeight);
  // Neither picker is shown, so nothing has given them their final size yet; adjustSize does it
  // from their size hints.
  longList.adjustSize();
  shortList.adjustSize();
  EXPECT_EQ(longList.width(), BusPickerMetrics::width);
  EXPECT_LT(shortList.height(), longList.height());
}

TEST_F(BusPickerTest, RowsDescribeThemselves) {
  auto buses = BusListItem::previewSamples();
  BusRow selected(buses[0], true);
  // The spoken label joins title, detail, status and, last, the selection; parts that do not apply
  // are left out, as with the idle row below.
  EXPECT_EQ(selected.accessibleLabel().toStdString(), "CANable 2.0, cnbl0014 (207A35A1), On bus, selected");
  EXPECT_EQ(selected.toolTip().toStdString(), "On bus");
  // A healthy bus needs no extra line, so the row has no summary label at all and callers must
  // check for null.
  EXPECT_EQ(selected.summaryLabel(), nullptr);

  BusRow idle(buses[3], false);
  EXPECT_EQ(idle.accessibleLabel().toStdString(), "Virtual Bus, vcan0, Idle");
  // The label is worked out from the current selection, so it must follow a later setSelected too.
  idle.setSelected(true);
  EXPECT_TRUE(idle.accessibleLabel().endsWith(", selected"));

  BusRow unreachable(buses[7], false);
  ASSERT_NE(unreachable.summaryLabel(), nullptr);
  EXPECT_EQ(unreachable.summaryLabel()->text().toStdString(), "No route to host 192.168.7.20");
  EXPECT_EQ(unreachable.summaryLabel()->palette().color(QPalette::WindowText),
            BusPalette::proseColor(BusHealth::Severity::error, unreachable.palette()));

  // A reason on a bus whose health is fine is still an error.
  BusListItem refusedBus = buses[5];
  // The case depends on this sample being healthy; if the samples change, this stops the test
  // before it proves the wrong thing.
  ASSERT_EQ(refusedBus.health.severity, BusHealth::Severity::ok);
  refusedBus.unreachableReason = "Connection refused";
  BusRow refused(refusedBus, false);
  ASSERT_NE(refused.summaryLabel(), nullptr);
  EXPECT_EQ(refused.summaryLabel()->text().toStdString(), "Connection refused");
  EXPECT_EQ(refused.summaryLabel()->palette().color(QPalette::WindowText),
            BusPalette::proseColor(BusHealth::Severity::error, refused.palette()));
  EXPECT_EQ(refused.toolTip().toStdString(), "Connection refused");
}

// The title, the dividers and the download link are drawn in the picker's palette, also when it
// switches at run time.
TEST_F(BusPickerTest, TheTitleDividersAndLinkFollowThePickersPalette) {
  BusPickerContent content;
  content.pellixIsMissing = true;
  BusPicker picker("Choose a CAN Bus", singleSelection(false), content);
  // Makes the picker paint its own Window colour, so the grabbed image has the background that the
  // lines and texts are compared with.
  picker.setAutoFillBackground(true);
  picker.show();
  struct Step {
    const char* what;
    QPalette palette;
    bool dark;
  };
  for (const auto& step : {Step{"to dark", darkPalette(), true}, Step{"back to light", lightPalette(), false}}) {
    picker.setPalette(step.palette);
    deliverPosted();
    // The labels are looked up again in each step, after the posted events have run, so that
    // labels of a replaced body are not measured.
    auto* title = shown<QLabel>(picker, "title");
    auto* link = shown<QLabel>(picker, "download");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(link, nullptr);
    const QImage image = picker.grab().toImage();
    const auto [titleLightest, titleDarkest] = greyRange(image, picker, *title);
    const auto [linkLightest, linkDarkest] = greyRange(image, picker, *link);
    // QRect::bottom() is the last row inside, so + 1 is the first row of pixels under the title,
    // where the divider is, and + 4 is plain background. The geometry is relative to the title's
    // parent, so this holds while that parent starts at the picker's top.
    const int line = qGray(image.pixel(140, title->geometry().bottom() + 1));
    const int background = qGray(image.pixel(140, title->geometry().bottom() + 4));
    if (step.dark) {
      // Full dark mode text has a grey level of 235. The limit of 200 leaves room for smoothed
      // glyph edges that do not reach the full colour.
      EXPECT_GT(titleLightest, 200) << step.what;
      EXPECT_GT(linkLightest, 110) << step.what << ": a link that can be read on dark";
      EXPECT_GT(line, background) << step.what;
    } else {
      // On light the text is black, so its darkest pixel is near 0 and the limit of 60 again
      // allows for smoothing.
      EXPECT_LT(titleDarkest, 60) << step.what;
      EXPECT_LT(linkDarkest, 150) << step.what;
      EXPECT_LT(line, background) << step.what;
    }
  }
}

// A long serial number gives way in its middle, so the marker after it stays in view; a long
// model wraps; the tooltip then holds the whole detail.
TEST_F(BusPickerTest, ALongRowKeepsItsMeaningInThePickersWidth) {
  BusListItem model = BusListItem::previewSamples()[0];
  model.device.model = "Isolated USB to CAN FD adapter, second channel";
  BusPickerContent content;
  content.buses = {longSerialBus(), model};
  BusPicker picker("t", singleSelection(false), content);
  picker.show();
  // How much is shortened depends on the width a row really gets, so the layout has to settle
  // before the texts are read.
  deliverPosted();
  ASSERT_EQ(picker.rows().size(), 2u);
  // The x position just past a part's last pixel, in the picker's coordinates, so it can be
  // compared with the width less the 12 pixels of padding.
  auto rightEdge = [&](const QWidget& part) { return part.mapTo(&picker, QPoint(part.width(), 0)).x(); };

  BusRow* serialRow = picker.rows()[0];
  const QLabel* detail = serialRow->detailLabel();
  const QString shownDetail = detail->text();
  // Only the ends are checked, because how many characters survive in between depends on the font.
  EXPECT_TRUE(shownDetail.startsWith(QStringLiteral("gsusb0021 (00A1"))) << shownDetail.toStdString();
  EXPECT_TRUE(shownDetail.endsWith(QStringLiteral("4B) \u00B7 read-only"))) << shownDetail.toStdString();
  // The text itself has to fit the label; otherwise the label would clip it and the marker at its
  // end would be lost.
  EXPECT_LE(detail->fontMetrics().horizontalAdvance(shownDetail), detail->contentsRect().width());
  EXPECT_LE(rightEdge(*detail), BusPickerMetrics::width - 12);
  // Because the detail is shortened, the tooltip gives it in full on a first line and the status
  // on a second.
  EXPECT_EQ(serialRow->toolTip().toStdString(), "gsusb0021 (00A1B2C3D4E5F60718293A4B) \u00B7 read-only\nIdle");
  // The spoken label holds the whole serial number, whatever the width.
  EXPECT_EQ(serialRow->accessibleLabel().toStdString(),
            "gs_usb adapter, gsusb0021 (00A1B2C3D4E5F60718293A4B) \u00B7 read-only, Idle");
  // The tooltip that shows over the row's button is the row's.
  QWidget* button = serialRow->parentWidget();
  // The mouse is over the button and not the row, so Qt sends the help event there. sendEvent
  // returns after it is handled, so the tooltip's text can be read at once.
  QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), button->mapToGlobal(QPoint(4, 4)));
  QApplication::sendEvent(button, &help);
  EXPECT_EQ(QToolTip::text(), serialRow->toolTip());
  // The tooltip is shared by the whole application and would otherwise stay up for later tests.
  QToolTip::hideText();

  BusRow* modelRow = picker.rows()[1];
  const QLabel* title = modelRow->titleLabel();
  EXPECT_EQ(title->text().toStdString(), model.device.model);
  // The text is unchanged, so the extra length has to show as height.
  EXPECT_GE(title->height(), title->fontMetrics().lineSpacing() * 2);  // on two lines
  EXPECT_LE(rightEdge(*title), BusPickerMetrics::width - 12);
  EXPECT_EQ(modelRow->toolTip().toStdString(), "On bus");  // nothing shortened
}

// Rows come and go as buses do; a bus that stays keeps its row, updated in place, and the list
// keeps its scroll position, focus and selection.
TEST_F(BusPickerTest, NewContentUpdatesRowsInPlace) {
  const auto buses = someBuses(30);
  // Set before the picker is built, so row 20 is selected from the start.
  chosen = buses[20].id();
  BusPickerContent content;
  content.buses = buses;
  BusPicker picker("t", singleSelection(false), content);
  picker.show();
  deliverPosted();
  auto* list = shown<QScrollArea>(picker, "list");
  ASSERT_NE(list, nullptr);
  QScrollBar* bar = list->verticalScrollBar();
  // Without room to scroll, the position check at the end would prove nothing.
  ASSERT_GT(bar->maximum(), 0);
  // The middle is a position that a rebuilt list, starting at the top again, would not have.
  bar->setValue(bar->maximum() / 2);
  const int scrolled = bar->value();
  ASSERT_GT(scrolled, 0);
  QWidget* focused = picker.rows()[20]->parentWidget();
  focused->setFocus();
  // focusWidget() gives the child that last took focus inside the picker, even when its window is
  // not the active one.
  ASSERT_EQ(picker.focusWidget(), focused);
  // Remembers which row object belonged to which bus, to compare the objects themselves and not
  // just what they show.
  std::map<std::uint64_t, BusRow*> before;
  for (auto* row : picker.rows()) before[row->bus().id()] = row;

  // A health change, a bus that goes and one that comes, all below the rows in view.
  auto next = buses;
  next[25].health = BusHealth{BusHealth::Severity::warning, "Error passive"};
  // Bus 128 goes and the arrival takes place 26, so the old 26 and 27 move to 27 and 28 while 29
  // stays; the list is thirty long again.
  next.erase(next.begin() + 28);
  next.insert(next.begin() + 26, someBuses(1)[0]);
  // The arrival begins as a copy of bus 100, which row 0 already shows, so it needs its own handle
  // before it reaches the picker.
  next[26].device.handle = 999;
  next[26].device.name = "vcan99";
  content.buses = next;
  picker.setContent(content);
  deliverPosted();

  ASSERT_EQ(picker.rows().size(), next.size());
  for (std::size_t i = 0; i < next.size(); ++i) {
    EXPECT_EQ(picker.rows()[i]->bus(), next[i]) << i;
    // The arrival is not in the map and is skipped here; every other bus must still have its old
    // row.
    if (auto found = before.find(next[i].id()); found != before.end()) {
      EXPECT_EQ(picker.rows()[i], found->second) << "row " << i << " was made anew";
    }
  }
  ASSERT_NE(picker.rows()[25]->summaryLabel(), nullptr);
  EXPECT_EQ(picker.rows()[25]->summaryLabel()->text().toStdString(), "Error passive");
  // A widget added to a parent already on screen starts out hidden, so the new row's visibility is
  // checked separately.
  EXPECT_EQ(picker.rows()[26]->parentWidget()->isVisibleTo(&picker), true);
  EXPECT_EQ(bar->value(), scrolled);
  EXPECT_EQ(picker.focusWidget(), focused);
  EXPECT_TRUE(picker.rows()[20]->isSelected());
  EXPECT_FALSE(picker.rows()[26]->isSelected());
}

// The list is exactly as tall as its rows, up to its maximum; a scrolling list, its scroll bar
// included, stays inside the panel's padding.
TEST_F(BusPickerTest, TheListIsAsTallAsItsRowsAndStaysInsideThePanel) {
  // Repeats the samples as often as needed to mix rows with and without summaries. Each copy gets
  // a handle from 1000 up, as repeated samples would otherwise share one.
  auto withSummaries = [](int count) {
    std::vector<BusListItem> buses;
    const auto samples = BusListItem::previewSamples();
    for (int i = 0; i < count; ++i) {
      auto bus = samples[static_cast<std::size_t>(i) % samples.size()];
      bus.device.handle = 1000 + static_cast<std::uint64_t>(i);
      buses.push_back(bus);
    }
    return buses;
  };
  const std::vector<std::pair<const char*, std::vector<BusListItem>>> cases{
      {"two rows", someBuses(2)}, {"rows with summaries", withSummaries(8)}, {"a long list", someBuses(40)},
      {"a long list with summaries", withSummaries(30)}};
  for (const auto& [what, buses] : cases) {
    BusPickerContent content;
    content.buses = buses;
    BusPicker picker("t", singleSelection(false), content);
    picker.show();
    deliverPosted();
    auto* list = shown<QScrollArea>(picker, "list");
    ASSERT_NE(list, nullptr) << what;
    const QWidget* last = picker.rows().back()->parentWidget();
    // Row positions are relative to the list's inner widget and the first row starts at 0, as
    // checked at the end of the loop, so the last row's bottom edge is the height of them all.
    const int rowsHeight = last->geometry().bottom() + 1;
    const QRect listArea(list->mapTo(&picker, QPoint(0, 0)), list->size());
    EXPECT_EQ(picker.width(), BusPickerMetrics::width) << what;
    EXPECT_LE(listArea.right() + 1, BusPickerMetrics::width - 12) << what;
    EXPECT_EQ(listArea.left(), 12) << what;
    // The branch goes by the measured height and not by the case, since row heights depend on the
    // font.
    if (rowsHeight <= BusPickerMetrics::maximumListHeight) {
      EXPECT_EQ(list->height(), rowsHeight) << what;
      EXPECT_FALSE(list->verticalScrollBar()->isVisible()) << what;
    } else {
      EXPECT_EQ(list->height(), BusPickerMetrics::maximumListHeight) << what;
      const QScrollBar* bar = list->verticalScrollBar();
      ASSERT_TRUE(bar->isVisible()) << what;
      EXPECT_LE(bar->mapTo(&picker, QPoint(bar->width(), 0)).x(), BusPickerMetrics::width - 12) << what;
      // The rows have to be laid out beside the scroll bar, not under it.
      EXPECT_LE(last->width(), list->viewport()->width()) << what;
      // Scrolled to the end, the last row's bottom is in view.
      list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
      // Equality rules out both a cut-off last row and an empty strip below it.
      EXPECT_EQ(last->mapTo(list->viewport(), QPoint(0, last->height())).y(), list->viewport()->height()) << what;
    }
    EXPECT_EQ(picker.rows().front()->parentWidget()->geometry().top(), 0) << what;
  }
}

// Assistive technology sees each row as one pressable element named by its label: the labels
// inside are not elements of their own.
TEST_F(BusPickerTest, ARowIsOneAccessibleElement) {
  const auto samples = BusListItem::previewSamples();
  BusPickerContent content;
  // The first sample has no summary line and the last has one, so both shapes of row are covered.
  content.buses = {samples[0], samples[7]};
  BusPicker picker("t", singleSelection(false), content);
  picker.show();

  std::vector<QString> names;
  // Walks the tree depth first and collects every name, the picker's own included. It is a
  // std::function because the lambda has to call itself.
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* element) {
    if (!element) return;
    names.push_back(element->text(QAccessible::Name));
    for (int i = 0; i < element->childCount(); ++i) walk(element->child(i));
  };
  walk(QAccessible::queryAccessibleInterface(&picker));

  for (auto* row : picker.rows()) {
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(row->parentWidget());
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), QAccessible::Button);
    EXPECT_EQ(element->childCount(), 0);
    EXPECT_EQ(element->text(QAccessible::Name), row->accessibleLabel());
    const QString title = QString::fromStdString(row->bus().title());
    // The row's own button accounts for one mention. A second would mean that a label inside is
    // exposed as well and would be read out twice.
    const auto mentions = std::count_if(names.begin(), names.end(), [&](const QString& n) { return n.contains(title); });
    EXPECT_EQ(mentions, 1) << title.toStdString() << " is named by more than its row";
  }

  QAccessibleInterface* first = QAccessible::queryAccessibleInterface(picker.rows()[0]->parentWidget());
  ASSERT_NE(first->actionInterface(), nullptr);
  // A press from assistive technology must do what a click does: write the selection, then update
  // the row's name and state.
  first->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(chosen, samples[0].id());
  EXPECT_TRUE(first->text(QAccessible::Name).endsWith(QStringLiteral(", selected")));
  EXPECT_TRUE(first->state().selected);

  // A row on its own is one element too.
  BusRow lone(samples[3], false);
  // There is no button around this row, so the row itself has to hide its labels from the tree.
  QAccessibleInterface* alone = QAccessible::queryAccessibleInterface(&lone);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(alone->childCount(), 0);
  EXPECT_EQ(alone->text(QAccessible::Name).toStdString(), "Virtual Bus, vcan0, Idle");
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
  // The palette changes after the rows were built, so colours fixed at construction would fail the
  // checks below.
  picker.setPalette(dark);
  ASSERT_EQ(picker.rows().size(), 1u);
  auto* summary = picker.rows()[0]->summaryLabel();
  ASSERT_NE(summary, nullptr);
  // A widget without a role of its own derives one from the background role it inherits, and
  // inside a button or scroll area that need not be WindowText. The error colour is set on
  // WindowText, so another role would draw the text in another colour.
  EXPECT_EQ(summary->foregroundRole(), QPalette::WindowText);
  EXPECT_EQ(summary->palette().color(QPalette::WindowText), BusPalette::errorProseColor(ColorScheme::dark));

  // What is drawn: the summary's pixels carry the error colour.
  picker.adjustSize();
  const QImage image = picker.grab().toImage();
  const QRect area(summary->mapTo(&picker, QPoint(0, 0)), summary->size());
  // One pixel is enough. White and grey text has equal red and green, so it cannot pass the margin
  // of 60; a text drawn in the error colour can.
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
    // A QLabel guesses its format by default and would render tags like these, so each label has
    // to be set to plain text.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
  }
  // The tags must come through as written, neither rendered nor stripped.
  EXPECT_EQ(row.titleLabel()->text().toStdString(), "<b>Bold</b> adapter");
  EXPECT_EQ(row.summaryLabel()->text().toStdString(), "<a href='file:///etc/passwd'>click</a>");

  BusPickerContent content;
  // Without buses the discovery error becomes the prompt, which brings outside text into that
  // label too.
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

// The detail as it fits a width: the serial number gives way first, from its middle, then the
// name; what follows them stays whole.
TEST_F(BusPickerTest, ADetailIsShortenedInTheMiddleOfItsSerialNumberThenItsName) {
  // fittedDetail works from a font and a width alone, so no widget is needed here.
  const QFontMetrics metrics(QApplication::font());
  // Replaces just the three fields that make up the detail: the name, the serial number and the
  // mode behind the marker.
  auto bus = [](std::string name, std::optional<std::string> serial, CANCore::CANMode mode) {
    BusListItem item = longSerialBus();
    item.device.name = std::move(name);
    item.device.serialNumber = std::move(serial);
    item.mode = mode;
    return item;
  };
  const std::string longName = "vbus-for-the-engine-test-bench-in-building-seven";
  const std::string serial = "00A1B2C3D4E5F60718293A4B";
  const QString readOnly = QStringLiteral(" \u00B7 read-only");
  struct Case {
    const char* what;
    BusListItem bus;
    int width;  // 0: the whole detail's width
    QString start, end;
    bool shortened;
  };
  const auto listenOnly = CANCore::CANMode::listenOnly;
  const auto normal = CANCore::CANMode::normal;
  // With the long name at 212 pixels the serial number shrinks to a lone ellipsis in its brackets
  // before the name loses its middle. Without a serial number the name gives way at once, and the
  // brackets are gone.
  const Case cases[] = {
      {"fits", bus("gsusb0021", serial, listenOnly), 0, "gsusb0021 (" + QString::fromStdString(serial), ")" + readOnly,
       false},
      {"serial gives way", bus("gsusb0021", serial, listenOnly), 212, "gsusb0021 (00", "4B)" + readOnly, true},
      {"serial gives way, no marker", bus("gsusb0021", serial, normal), 150, "gsusb0021 (00", "4B)", true},
      {"then the name", bus(longName, serial, listenOnly), 212, "vbus-", "seven (\u2026)" + readOnly, true},
      {"a name alone", bus(longName, std::nullopt, listenOnly), 212, "vbus-", "seven" + readOnly, true},
      {"a name alone, no marker", bus(longName, std::nullopt, normal), 120, "vbus-", "seven", true},
  };
  for (const auto& c : cases) {
    const QString whole = QString::fromStdString(c.bus.detail());
    // A width of 0 is replaced by exactly the width of the whole text, the tightest case in which
    // nothing may be shortened.
    const int width = c.width ? c.width : metrics.horizontalAdvance(whole);
    const QString fitted = BusRow::fittedDetail(c.bus, metrics, width);
    EXPECT_LE(metrics.horizontalAdvance(fitted), width) << c.what;
    EXPECT_TRUE(fitted.startsWith(c.start)) << c.what << ": " << fitted.toStdString();
    EXPECT_TRUE(fitted.endsWith(c.end)) << c.what << ": " << fitted.toStdString();
    EXPECT_EQ(fitted != whole, c.shortened) << c.what << ": " << fitted.toStdString();
    // The ellipsis and the shortening go together: no text may be cut without showing it, and none
    // marked when it is whole.
    EXPECT_EQ(fitted.contains(QStringLiteral("\u2026")), c.shortened) << c.what;
  }
  // Too narrow even for the marker: whatever fits, from the start.
  const QString narrow = BusRow::fittedDetail(bus("gsusb0021", serial, listenOnly), metrics, 30);
  // What is left at 30 pixels depends on the font, so the width is all that is checked.
  EXPECT_LE(metrics.horizontalAdvance(narrow), 30);
}

// The test keeps its own hold on the source and the timers it hands to the catalog, so it can play
// the broker's part. Members are built in the order declared, so both must stay above the catalog
// that takes them.
class CatalogPickerTest : public BusPickerTest {
 protected:
  std::shared_ptr<FakeBusSource> source = std::make_shared<FakeBusSource>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  BusCatalog catalog{source, std::chrono::milliseconds(1000), timers};
};

TEST_F(CatalogPickerTest, OnScreenItStartsTheCatalogAndKeepsItLive) {
  BusPicker first("t", catalog, singleSelection(false));
  BusPicker second("t", catalog, singleSelection(false));
  // Building a picker has no effect on the catalog; showing it does.
  EXPECT_FALSE(catalog.isRunning());
  first.show();
  EXPECT_TRUE(catalog.isRunning());
  EXPECT_EQ(catalog.liveUpdateCount(), 1);
  second.show();
  EXPECT_EQ(catalog.liveUpdateCount(), 2);
  first.hide();
  // Each visible picker counts as one user of live updates, so hiding one of two leaves the
  // catalog polling for the other.
  EXPECT_EQ(catalog.liveUpdateCount(), 1);
  EXPECT_TRUE(catalog.isPolling());
  first.show();
  EXPECT_EQ(catalog.liveUpdateCount(), 2);
  // The second picker and the repeated show() joined the running catalog and did not open another
  // event stream.
  EXPECT_EQ(source->deviceEventsCalls, 1);  // started once
  {
    BusPicker third("t", catalog, singleSelection(false));
    third.show();
    EXPECT_EQ(catalog.liveUpdateCount(), 3);
  }
  EXPECT_EQ(catalog.liveUpdateCount(), 2);  // a picker destroyed on screen gives its user up
  first.hide();
  second.hide();
  // Polling ends with the last visible picker, when the count is back to zero.
  EXPECT_FALSE(catalog.isPolling());
  EXPECT_TRUE(catalog.isRunning());  // hiding never stops the catalog
}

// A refresh that changes a bus's health updates its row; the row stays the same.
TEST_F(CatalogPickerTest, ARefreshUpdatesTheRowInPlace) {
  BusPicker picker("t", catalog, singleSelection(false));
  picker.show();
  source->connect(device("vcan0", 1));
  source->connect(device("vcan1", 2));
  ASSERT_TRUE(pumpUntil([&] { return picker.rows().size() == 2; }));
  // Keeps the row pointers, so the later comparison fails if a row was replaced by an equal one.
  const std::vector<BusRow*> before = picker.rows();
  BusEnrichment enrichment;
  // The report is for bus 2, vcan1, which is row 1.
  enrichment.health = {{2, "vcan1", BusHealth{BusHealth::Severity::error, "Bus off"}}};
  while (source->pendingRefreshes() > 0) source->completeRefresh(enrichment);
  // The summary label appears once the refreshed health has reached the row, so it serves as the
  // signal to go on.
  ASSERT_TRUE(pumpUntil([&] { return picker.rows()[1]->summaryLabel() != nullptr; }));
  EXPECT_EQ(picker.rows(), before);
  EXPECT_EQ(picker.rows()[1]->summaryLabel()->text().toStdString(), "Bus off");
}

TEST_F(CatalogPickerTest, FollowsTheCatalogAndRetriesThroughIt) {
  BusPicker picker("t", catalog, singleSelection(false));
  picker.show();
  // The catalog is running but knows no bus yet, which is the empty state and not an error.
  EXPECT_EQ(picker.state(), BusPicker::State::empty);
  source->connect(device("vcan0", 1));
  ASSERT_TRUE(pumpUntil([&] { return picker.rows().size() == 1; }));
  EXPECT_EQ(picker.state(), BusPicker::State::list);
  // The bus has to go first: a list takes precedence over an error, so with a row left the error
  // state could not show.
  source->disconnect(device("vcan0", 1));
  source->stream()->finish();
  ASSERT_TRUE(pumpUntil([&] { return picker.state() == BusPicker::State::discoveryError; }));
  EXPECT_EQ(labelText(picker, "prompt"), "Pellix isn\u2019t running.");
  ASSERT_NE(retryButton(picker), nullptr);
  QTest::mouseClick(retryButton(picker), Qt::LeftButton);
  // The retry goes through the catalog, which asks the source for a second event stream during the
  // click itself.
  EXPECT_EQ(source->deviceEventsCalls, 2);
  EXPECT_TRUE(catalog.isRunning());
  // The old error is gone as soon as the retry starts, with no wait for a new event.
  EXPECT_EQ(picker.state(), BusPicker::State::empty);
}

}  // namespace
