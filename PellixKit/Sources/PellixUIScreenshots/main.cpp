// Renders the bus picker in each of its four states, on light and on dark surroundings, to PNG
// files in the folder given as the only argument. Run with QT_QPA_PLATFORM=offscreen.

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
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
  }

  int failures = 0;
  for (const auto& [scheme, palette] : {std::pair{"light", lightPalette()}, std::pair{"dark", darkPalette()}}) {
    for (const auto& shot : shots) {
      QWidget* footer = shot.footer ? new QPushButton("Open Bus") : nullptr;  // owned by the picker
      BusPicker picker("Choose a CAN Bus", selection, shot.content, footer);
      picker.setPalette(palette);
      picker.setAutoFillBackground(true);
      picker.adjustSize();
      const QString file = folder.filePath(QString("picker-%1-%2.png").arg(shot.name, scheme));
      if (!picker.grab().save(file, "PNG")) {
        std::fprintf(stderr, "pellix-ui-screenshots: cannot write %s\n", file.toLocal8Bit().constData());
        ++failures;
      } else {
        std::printf("%s\n", file.toLocal8Bit().constData());
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
