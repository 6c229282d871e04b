// Renders the bus picker in each of its four states, a list of long texts and a scrolled list, on
// light and on dark surroundings, and a picker whose surroundings turn dark while it is open, to
// PNG files in the folder given as the only argument. Run with QT_QPA_PLATFORM=offscreen.

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

#include <cstdio>
#include <optional>
#include <set>

#include "PellixUI/BusPicker.h"

using namespace PellixUI;

namespace {

QPalette darkPalette() {
  QPalette p;
  const QColor window(36, 36, 38), base(28, 28, 30), text(235, 235, 240), button(58, 58, 60);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, QColor(10, 132, 255));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(64, 156, 255));
  p.setColor(QPalette::ToolTipBase, window);
  p.setColor(QPalette::ToolTipText, text);
  return p;
}

QPalette lightPalette() {
  QPalette p = QApplication::style()->standardPalette();
  p.setColor(QPalette::Window, QColor(246, 246, 246));
  p.setColor(QPalette::Highlight, QColor(0, 122, 255));
  p.setColor(QPalette::Link, QColor(0, 102, 214));
  return p;
}

// Buses whose texts are longer than a row: a long serial number on a listen-only adapter, a
// long model, a long name.
std::vector<BusListItem> longBuses() {
  auto buses = BusListItem::previewSamples();
  BusListItem serial = buses[1];
  serial.device.serialNumber = "00A1B2C3D4E5F60718293A4B";
  BusListItem model = buses[0];
  model.device.model = "Isolated USB to CAN FD adapter, second channel";
  model.device.handle = 0x100000009;
  BusListItem name = buses[3];
  name.device.name = "vbus-for-the-engine-test-bench-in-building-seven";
  name.device.handle = 0x200000009;
  name.mode = CANCore::CANMode::listenOnly;
  return {serial, model, name, buses[7]};
}

std::vector<BusListItem> manyBuses() {
  std::vector<BusListItem> buses;
  const auto samples = BusListItem::previewSamples();
  for (int i = 0; i < 24; ++i) {
    BusListItem bus = samples[static_cast<std::size_t>(i) % samples.size()];
    bus.device.name += "-" + std::to_string(i);
    bus.device.handle = 0x900000000 + static_cast<std::uint64_t>(i);
    buses.push_back(bus);
  }
  return buses;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  if (argc != 2) {
    std::fprintf(stderr, "usage: pellix-ui-screenshots <folder>\n");
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!QDir().mkpath(folder.path())) {
    std::fprintf(stderr, "pellix-ui-screenshots: cannot create %s\n", argv[1]);
    return 1;
  }

  std::optional<std::uint64_t> chosen = BusListItem::previewSamples()[0].id();
  auto selection = BusSelection::single(BusBinding<std::optional<std::uint64_t>>::to(chosen), true);

  struct Shot {
    const char* name;
    BusPickerContent content;
    bool footer;
  };
  std::vector<Shot> shots;
  {
    BusPickerContent list;
    list.buses = BusListItem::previewSamples();
    list.onRetry = [] {};
    list.message = BusPickerMessage::note("Frames from the chosen bus appear in the trace window.");
    shots.push_back({"list", list, true});
    BusPickerContent missing;
    missing.pellixIsMissing = true;
    missing.onRetry = [] {};
    shots.push_back({"not-installed", missing, false});
    BusPickerContent failed;
    failed.discoveryError = "Pellix isn\u2019t running.";
    failed.onRetry = [] {};
    shots.push_back({"discovery-error", failed, false});
    BusPickerContent empty;
    empty.onRetry = [] {};
    shots.push_back({"empty", empty, false});
    BusPickerContent longTexts;
    longTexts.buses = longBuses();
    shots.push_back({"long-texts", longTexts, false});
    BusPickerContent many;
    many.buses = manyBuses();
    many.message = BusPickerMessage::failure("Could not open cnbl0014-8: the adapter is busy.");
    shots.push_back({"scrolled", many, true});
  }

  int failures = 0;
  for (const auto& [scheme, palette] : {std::pair{"light", lightPalette()}, std::pair{"dark", darkPalette()}}) {
    for (const auto& shot : shots) {
      QWidget* footer = shot.footer ? new QPushButton("Open Bus") : nullptr;  // owned by the picker
      BusPicker picker("Choose a CAN Bus", selection, shot.content, footer);
      picker.setPalette(palette);
      picker.setAutoFillBackground(true);
      picker.adjustSize();
      picker.show();
      QApplication::processEvents();  // the scroll area lays out its scroll bar on a later turn
      if (auto* list = picker.findChild<QScrollArea*>("list")) {
        QScrollBar* bar = list->verticalScrollBar();
        bar->setValue((bar->minimum() + bar->maximum()) / 2);
      }
      const QString file = folder.filePath(QString("picker-%1-%2.png").arg(shot.name, scheme));
      if (!picker.grab().save(file, "PNG")) {
        std::fprintf(stderr, "pellix-ui-screenshots: cannot write %s\n", file.toLocal8Bit().constData());
        ++failures;
      } else {
        std::printf("%s\n", file.toLocal8Bit().constData());
      }
    }
  }
  // A picker made on light surroundings that then switch to dark ones, as when the desktop's
  // appearance changes while it is open.
  {
    BusPickerContent missing;
    missing.pellixIsMissing = true;
    missing.onRetry = [] {};
    BusPicker picker("Choose a CAN Bus", selection, missing);
    picker.setPalette(lightPalette());
    picker.setAutoFillBackground(true);
    picker.show();
    QPalette dark = darkPalette();
    dark.setColor(QPalette::Link, QPalette().color(QPalette::Link));  // a palette that keeps the light link
    picker.setPalette(dark);
    picker.adjustSize();
    const QString file = folder.filePath("picker-switched-to-dark.png");
    if (!picker.grab().save(file, "PNG")) {
      std::fprintf(stderr, "pellix-ui-screenshots: cannot write %s\n", file.toLocal8Bit().constData());
      ++failures;
    } else {
      std::printf("%s\n", file.toLocal8Bit().constData());
    }
  }
  return failures == 0 ? 0 : 1;
}
