// The diagnostics window and its scan sheet as they are laid out on screen: every text gets the
// room it needs, and a refresh changes values where they stand.

#include <gtest/gtest.h>

#include <functional>

#include <QImage>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QLayout>

#include "PellixApp/AppSettings.h"
#include "PellixApp/BusDiagnosticsModel.h"
#include "PellixApp/DiagnosticsView.h"
#include "PellixApp/DiagnosticsWindow.h"
#include "PellixApp/ScanSheet.h"
#include "ServiceRig.h"

namespace PellixApp {
namespace {

using PellixAppTesting::ServiceRig;
using PellixAppTesting::attempt;
using PellixBroker::BitrateScan;
using PellixBroker::BusDiagnostics;
using Severity = PellixProtocol::BusHealth::Severity;

BusDiagnostics record() {
  BusDiagnostics d;
  d.name = "cnbl0112";
  d.model = "CANable 2.0";
  d.serialNumber = "205C3289";
  d.handle = 0x2A;
  d.bitsPerSecond = 500'000;
  d.onBus = true;
  d.rxErrors = 0;
  d.txErrors = 0;
  d.rxFrames = 1'234'567;
  d.rxFramesPerSecond = 2300;
  d.busLoadPercent = 42.4;
  d.idsSeen = 37;
  d.clients = {{"logger", true}, {"dashboard", false}};
  d.health = {Severity::warning, "Error frames seen on the bus in the last minute"};
  return d;
}

/// What of a label is cut off by its geometry or by its window, or nothing: a label narrower than
/// its text (or, wrapped, than its longest word), lower than its lines, or reaching out of the
/// window.
std::string clipped(const QLabel& label, const QWidget& window) {
  const int needed = label.wordWrap() ? label.heightForWidth(label.width()) : label.sizeHint().height();
  const int neededWidth = label.wordWrap() ? label.minimumSizeHint().width() : label.sizeHint().width();
  const QRect inWindow(label.mapTo(&window, QPoint(0, 0)), label.size());
  if (label.height() < needed || label.width() < neededWidth || !window.rect().contains(inWindow))
    return label.text().toStdString() + ": " + std::to_string(label.width()) + "x" + std::to_string(label.height()) +
           " px of " + std::to_string(neededWidth) + "x" + std::to_string(needed) + ", at " +
           std::to_string(inWindow.left()) + "," + std::to_string(inWindow.top()) + " in a window " +
           std::to_string(window.width()) + "x" + std::to_string(window.height());
  return {};
}

class DiagnosticsLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = rig_.start();
    window_ = std::make_unique<DiagnosticsWindow>("cnbl0112", *service_, [](const std::string&) {});
    window_->show();
  }
  void TearDown() override {
    window_.reset();
    service_->shutDown();
  }
  void show(const BusDiagnostics& d, bool gone, std::optional<BitrateScan> scan, bool scanning) {
    window_->model().showPreview(d, gone, std::move(scan), scanning);
    QCoreApplication::processEvents();
  }

  ServiceRig rig_;
  std::unique_ptr<BrokerService> service_;
  std::unique_ptr<DiagnosticsWindow> window_;
};

// The sheet grows and shrinks with what it shows, from one state to the next: the wrapped
// verdict gets all its lines and every rate row its full height.
TEST_F(DiagnosticsLayoutTest, TheScanSheetFitsItsContentAfterEveryChange) {
  BitrateScan scanning;
  scanning.configured = 500'000;
  scanning.attempts = {attempt(1'000'000, 0, 3)};
  scanning.trying = 800'000;
  BitrateScan silent;
  silent.configured = 500'000;
  silent.attempts = {attempt(1'000'000, 0, 0), attempt(800'000, 0, 0), attempt(500'000, 0, 0),
                     attempt(250'000, 0, 0), attempt(125'000, 0, 0)};
  BitrateScan noise = silent;
  for (auto& a : noise.attempts) a.receiveErrors = 3;
  BitrateScan refused;
  refused.outcome = BitrateScan::Outcome::refused("logger is live on this bus.");
  // A rate the adapter refuses, with the adapter's whole reason in its row.
  BitrateScan refusedRate = silent;
  refusedRate.attempts[1].refusedTheRate =
      "Bit rate 800000 is not supported: not realisable on this device\u2019s 48000000 Hz clock.";

  const std::pair<const char*, std::pair<BitrateScan, bool>> states[] = {
      {"scanning", {scanning, true}},  {"silent", {silent, false}},         {"scanning again", {scanning, true}},
      {"noise", {noise, false}},       {"refused", {refused, false}},       {"silent again", {silent, false}},
      {"a long refusal", {refusedRate, false}},
  };
  for (const auto& [name, state] : states) {
    SCOPED_TRACE(name);
    show(record(), false, state.first, state.second);
    ScanSheet* const sheet = window_->view().sheet();
    ASSERT_NE(sheet, nullptr);
    int shown = 0;
    for (const auto* label : sheet->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(sheet) || label->text().isEmpty()) continue;
      ++shown;
      EXPECT_EQ(clipped(*label, *sheet), "");
    }
    EXPECT_GE(shown, 2);

    // The rate being tried shows a turning ring, not a filled block.
    if (state.second) {
      const QWidget* indicator = nullptr;
      for (const auto* candidate : sheet->findChildren<QWidget*>(QStringLiteral("tryingIndicator")))
        if (candidate->isVisibleTo(sheet)) indicator = candidate;
      ASSERT_NE(indicator, nullptr);
      const QImage picture = sheet->grab(QRect(indicator->mapTo(sheet, QPoint(0, 0)), indicator->size())).toImage();
      const QRgb background = sheet->grab(QRect(0, 0, 1, 1)).toImage().pixel(0, 0);
      int drawn = 0;
      for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
          if (picture.pixel(x, y) != background) ++drawn;
      const int area = picture.width() * picture.height();
      EXPECT_GT(drawn, area / 10) << "something is drawn";
      EXPECT_LT(drawn, area / 2) << "but not a block";
    }
  }
}


// The sheet grows as rates are tried: it stays within the screen's available area, and its
// buttons stay where they were, under the pointer, while the rows above them grow.
TEST_F(DiagnosticsLayoutTest, TheScanSheetGrowsUpwardsWithinTheScreenKeepingItsButtonsInPlace) {
  const QRect area = window_->screen()->availableGeometry();
  // The window in the lower part of the screen.
  window_->setGeometry(area.left() + 40, area.bottom() - 480, 560, 480);
  BitrateScan scanning;
  scanning.configured = 500'000;
  std::optional<QPoint> stopAt;
  const std::int64_t rates[] = {1'000'000, 800'000, 500'000, 250'000, 125'000, 100'000, 83'333, 50'000, 20'000};
  for (const auto rate : rates) {
    SCOPED_TRACE(rate);
    scanning.trying = rate;
    show(record(), false, scanning, true);
    ScanSheet* const sheet = window_->view().sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(area.contains(sheet->frameGeometry())) << "the sheet leaves the screen";
    QPushButton* const stop = sheet->button(ScanSheetContent::Button::Action::stop);
    ASSERT_NE(stop, nullptr);
    const QPoint at = stop->mapToGlobal(stop->rect().center());
    if (stopAt) {
      EXPECT_EQ(at, *stopAt) << "\"Stop\" moved";
    }
    stopAt = at;
    scanning.trying.reset();
    scanning.attempts.push_back(attempt(rate, 0, 0));
  }
  BitrateScan silent = scanning;
  show(record(), false, silent, false);
  ScanSheet* const sheet = window_->view().sheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(area.contains(sheet->frameGeometry())) << "with its verdict";
  QPushButton* const done = sheet->button(ScanSheetContent::Button::Action::done);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(area.contains(done->mapToGlobal(done->rect().bottomRight())));
}

// A new window is centred on the screen's available area, and a frame saved on a taller screen
// is fitted to it: the whole window, its header and its buttons, can be seen.
TEST(DiagnosticsWindowFrame, NewAndRestoredFramesFitTheRoomOnTheScreen) {
  const QRect shortScreen(0, 0, 1024, 576);  // 1024x600 less a panel
  const QSize minimum(520, 480);
  struct Case {
    const char* name;
    QRect frame;
    QRect room;
    bool centred;
    QRect expected;
  };
  const Case cases[] = {
      {"a new window on a short screen", {0, 0, 560, 720}, shortScreen, true, {232, 0, 560, 576}},
      {"a new window on a tall screen", {0, 0, 560, 720}, {0, 0, 1280, 800}, true, {360, 40, 560, 720}},
      {"a frame saved on a taller screen", {300, 40, 560, 720}, shortScreen, false, {300, 0, 560, 576}},
      {"a frame that fits stays", {300, 40, 560, 500}, shortScreen, false, {300, 40, 560, 500}},
      {"a frame past the right edge", {900, 40, 560, 500}, shortScreen, false, {464, 40, 560, 500}},
      {"a room under a top panel", {300, 0, 560, 720}, {0, 24, 1024, 576}, false, {300, 24, 560, 576}},
      {"a screen smaller than the window can be", {0, 0, 560, 720}, {0, 0, 500, 400}, true, {0, 0, 520, 480}},
      // Its far edges would pass the last coordinate as it grows to the window's smallest size.
      {"a frame at the end of the coordinates, smaller than the window can be", {2147483400, 2147483400, 200, 200},
       shortScreen, false, {504, 96, 520, 480}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiagnosticsWindow::fittedFrame(c.frame, minimum, c.room, c.centred), c.expected);
  }
}

TEST_F(DiagnosticsLayoutTest, NewAndRestoredWindowsAreWithinTheScreensAvailableArea) {
  const QRect area = window_->screen()->availableGeometry();
  DiagnosticsWindow fresh("fresh", *service_, {});
  EXPECT_TRUE(area.contains(fresh.geometry())) << fresh.geometry().y() << "+" << fresh.geometry().height();

  service_->settings().storeWindowFrame("diagnostics-tall",
                                        {QRect(area.left() + 100, area.top() + 40, 560, area.height() + 100), false});
  DiagnosticsWindow restored("tall", *service_, {});
  EXPECT_TRUE(area.contains(restored.geometry())) << restored.geometry().y() << "+" << restored.geometry().height();
  EXPECT_EQ(restored.geometry().left(), area.left() + 100) << "it keeps its place where it can";
}

// A frame stored far off any screen, up to the ends of the coordinates' range, opens wholly on the
// screen's available area, as any other stored frame does.
TEST_F(DiagnosticsLayoutTest, AFrameStoredFarOffTheScreenOpensOnIt) {
  const QRect area = window_->screen()->availableGeometry();
  const char* const frames[] = {
      R"({"normal":[2147483600,100,600,480]})",  // its right edge past the range
      R"({"normal":[2147483647,2147483647,2147483647,2147483647]})",
      R"({"normal":[2147483400,2147483400,200,200]})",  // past the range once grown to the smallest size
      R"({"normal":[-2147483648,-2147483648,600,480]})",
  };
  for (const char* frame : frames) {
    SCOPED_TRACE(frame);
    QSettings(service_->settings().path(), QSettings::IniFormat)
        .setValue(AppSettings::windowFrameKey("diagnostics-far"), QString::fromLatin1(frame));
    DiagnosticsWindow window("far", *service_, {});
    const QRect opened = window.geometry();
    EXPECT_TRUE(area.contains(opened)) << opened.width() << "x" << opened.height() << "+" << opened.x() << "+"
                                       << opened.y();
  }
}

QLabel* labelWithText(const QWidget& root, const QString& text) {
  for (auto* label : root.findChildren<QLabel*>())
    if (label->text() == text && label->isVisibleTo(&root)) return label;
  return nullptr;
}

// A refresh changes the values where they stand: a text selected in the window stays selected
// while its text stays the same, whatever else changes around it (counters, the verdict banner
// going, the bus going away).
TEST_F(DiagnosticsLayoutTest, ARefreshUpdatesValuesInPlaceAndKeepsASelection) {
  BusDiagnostics d = record();
  show(d, false, std::nullopt, false);
  QLabel* const subtitle = labelWithText(*window_, QStringLiteral("CANable 2.0 · 205C3289"));
  ASSERT_NE(subtitle, nullptr);
  QLabel* const received = labelWithText(*window_, QStringLiteral("1234567 frames · 2.3k f/s"));
  ASSERT_NE(received, nullptr);
  ASSERT_NE(window_->findChild<QWidget*>(QStringLiteral("verdictBanner")), nullptr);
  subtitle->setSelection(0, 7);
  ASSERT_EQ(subtitle->selectedText(), QStringLiteral("CANable"));
  const QPointer<QLabel> kept(subtitle);

  struct Change {
    const char* name;
    std::function<void(BusDiagnostics&)> apply;
    bool gone;
  };
  const Change changes[] = {
      {"the counters move", [](BusDiagnostics& r) { r.rxFrames += 100; }, false},
      {"the warning clears", [](BusDiagnostics& r) { r.health = {Severity::ok, std::nullopt}; }, false},
      {"the bus goes away", [](BusDiagnostics&) {}, true},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(d);
    show(d, change.gone, std::nullopt, false);
    ASSERT_FALSE(kept.isNull()) << "the label was rebuilt";
    EXPECT_EQ(kept->selectedText(), QStringLiteral("CANable"));
  }
  EXPECT_EQ(received->text(), QStringLiteral("1234667 frames · 2.3k f/s")) << "the value changed in place";
  EXPECT_FALSE(window_->findChild<QWidget*>(QStringLiteral("verdictBanner"))->isVisibleTo(window_.get()));
  EXPECT_NE(labelWithText(*window_, QStringLiteral("No longer present")), nullptr);
}

/// The rows of a widget's drawn pixels, in window coordinates: where it differs from the pixel at
/// its top-left corner.
std::pair<int, int> inkRows(const QImage& picture, const QWidget& widget, const QWidget& window) {
  const QRect area(widget.mapTo(&window, QPoint(0, 0)), widget.size());
  const QRgb background = picture.pixel(area.topLeft());
  int top = -1;
  int bottom = -1;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (picture.pixel(x, y) != background) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
  return {top, bottom};
}

// How the window is drawn: the gone badge's glyph beside its text, the verdict banner on a
// rounded panel, and each counter's value on its label's baseline.
TEST_F(DiagnosticsLayoutTest, BadgeBannerAndCounterRowsAreLaidOutAsDrawn) {
  window_->resize(560, 720);
  // A desktop whose window text is larger than its fixed-width text.
  QFont large = window_->font();
  large.setPointSizeF(large.pointSizeF() * 1.5);
  window_->setFont(large);
  show(record(), true, std::nullopt, false);
  const QImage picture = window_->grab().toImage();

  const auto* badge = window_->findChild<QWidget*>(QStringLiteral("goneBadge"));
  ASSERT_NE(badge, nullptr);
  const auto badgeLabels = badge->findChildren<QLabel*>();
  ASSERT_EQ(badgeLabels.size(), 2);
  const QLabel* glyph = badgeLabels[0]->pixmap().isNull() ? badgeLabels[1] : badgeLabels[0];
  const QLabel* text = glyph == badgeLabels[0] ? badgeLabels[1] : badgeLabels[0];
  const auto glyphRows = inkRows(picture, *glyph, *window_);
  const auto textRows = inkRows(picture, *text, *window_);
  ASSERT_GE(glyphRows.first, 0);
  ASSERT_GE(textRows.first, 0);
  EXPECT_LE(std::abs((glyphRows.first + glyphRows.second) - (textRows.first + textRows.second)), 4)
      << "the glyph's middle is level with the text's";
  EXPECT_LT(glyph->mapTo(window_.get(), QPoint(glyph->width(), 0)).x(), text->mapTo(window_.get(), QPoint(0, 0)).x());

  const auto* banner = window_->findChild<QWidget*>(QStringLiteral("verdictBanner"));
  ASSERT_NE(banner, nullptr);
  const QRect panel(banner->mapTo(window_.get(), QPoint(0, 0)), banner->size());
  const QRgb outside = picture.pixel(panel.left() - 1, panel.top() + panel.height() / 2);
  const QRgb inside = picture.pixel(panel.left() + panel.width() / 2, panel.top() + 1);
  ASSERT_NE(outside, inside) << "the panel is filled";
  for (const QPoint corner : {panel.topLeft(), panel.topRight(), panel.bottomLeft(), panel.bottomRight()})
    EXPECT_EQ(picture.pixel(corner), outside) << "a rounded corner leaves its corner pixel unpainted";

  const auto* counters = window_->findChild<QWidget*>(QStringLiteral("countersGrid"));
  ASSERT_NE(counters, nullptr);
  auto* layout = qobject_cast<QGridLayout*>(counters->layout());
  ASSERT_NE(layout, nullptr);
  ASSERT_GT(layout->rowCount(), 3);
  const auto baseline = [&](const QWidget* w) {
    return w->mapTo(window_.get(), QPoint(0, 0)).y() + w->contentsRect().top() + w->fontMetrics().ascent();
  };
  for (int row = 0; row < layout->rowCount(); ++row) {
    const auto* label = layout->itemAtPosition(row, 0)->widget();
    const auto* value = layout->itemAtPosition(row, 1)->widget();
    EXPECT_EQ(baseline(label), baseline(value)) << static_cast<const QLabel*>(label)->text().toStdString();
  }
}

}  // namespace
}  // namespace PellixApp
