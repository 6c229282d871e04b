// The diagnostics window and its scan sheet as they are laid out on screen: every text gets the
// room it needs, and a refresh changes values where they stand.

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLayout>

#include "PellixApp/BusDiagnosticsModel.h"
#include "PellixApp/DiagnosticsView.h"
#include "PellixApp/DiagnosticsWindow.h"
#include "PellixApp/ScanSheet.h"
#include "ServiceRig.h"

namespace PellixApp {
namespace {

using PellixAppTesting::ServiceRig;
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

BitrateScan::Attempt attempt(std::int64_t rate, std::uint64_t frames, std::int64_t errors) {
  BitrateScan::Attempt a(rate);
  a.framesDecoded = frames;
  a.receiveErrors = errors;
  return a;
}

/// What of a label is cut off by its geometry or by its window, or nothing.
std::string clipped(const QLabel& label, const QWidget& window) {
  const int needed = label.wordWrap() ? label.heightForWidth(label.width()) : label.sizeHint().height();
  const QRect inWindow(label.mapTo(&window, QPoint(0, 0)), label.size());
  if (label.height() < needed || !window.rect().contains(inWindow))
    return label.text().toStdString() + ": " + std::to_string(label.height()) + " of " + std::to_string(needed) +
           " px high, at " + std::to_string(inWindow.top()) + " in a window " + std::to_string(window.height()) +
           " px high";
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

  const std::pair<const char*, std::pair<BitrateScan, bool>> states[] = {
      {"scanning", {scanning, true}}, {"silent", {silent, false}},   {"scanning again", {scanning, true}},
      {"noise", {noise, false}},      {"refused", {refused, false}}, {"silent again", {silent, false}},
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

}  // namespace
}  // namespace PellixApp
