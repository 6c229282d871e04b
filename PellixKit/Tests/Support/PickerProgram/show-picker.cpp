// Shows a bus picker over the broker at PELLIX_SOCKET and waits until it lists vcan0.
// Prints "picker lists vcan0" and exits 0 then.

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

#include "PellixProtocol/PellixConstants.h"
#include "PellixUI/BusCatalog.h"
#include "PellixUI/BusPicker.h"
#include "PellixUI/BusRow.h"
#include "PellixUI/BusSelection.h"
#include "PellixUI/LiveBusSource.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  QApplication app(argc, argv);
  PellixUI::BusCatalog catalog(std::make_shared<PellixUI::LiveBusSource>(PellixProtocol::PellixConstants::socketPath()),
                               100ms);
  std::set<std::uint64_t> chosen;
  int status = 1;
  {
    PellixUI::BusPicker picker(QStringLiteral("Choose a bus"), catalog,
                               PellixUI::BusSelection::multiple(PellixUI::BusBinding<std::set<std::uint64_t>>::to(chosen)));
    picker.show();

    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
      if (picker.state() != PellixUI::BusPicker::State::list) return;
      for (PellixUI::BusRow* row : picker.rows()) {
        if (row->bus().device.name != "vcan0") continue;
        picker.pick(row->bus().id());
        if (chosen.count(row->bus().id()) == 1) {
          std::printf("picker lists vcan0\n");
          status = 0;
          app.quit();
        }
      }
    });
    check.start(20);
    // A guard against a broker that never answers, not a measure of anything.
    QTimer::singleShot(60s, &app, [&] {
      std::fprintf(stderr, "the picker never listed vcan0\n");
      app.quit();
    });
    app.exec();
  }
  catalog.stop();
  return status;
}
