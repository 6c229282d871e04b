// Pellix: the tray application that hosts the broker and serves it on the socket.
//
// Option: --menu-outline=PATH writes the status menu, as indented plain text, to PATH after
// every update of the broker service (for scripted checks of a running application).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QSaveFile>

#include "PellixApp/PellixApplication.h"
#include "PellixApp/SingleInstance.h"
#include "PellixApp/StatusMenuController.h"
#include "PellixApp/SystemQuitWatcher.h"
#include "PellixBroker/ProcessSetUp.h"
#include "PellixProtocol/PellixConstants.h"

namespace {

void writeOutline(const QString& path, const std::string& text) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(text.data(), static_cast<qint64>(text.size()));
  file.commit();
}

int runApplication(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pellix"));
  QApplication::setOrganizationName(QStringLiteral("larkmoor"));
  QApplication::setDesktopFileName(QStringLiteral("com.larkmoor.Pellix"));
  QApplication::setQuitOnLastWindowClosed(false);

  QString outlinePath;
  const QString outlineOption = QStringLiteral("--menu-outline=");
  for (const auto& argument : QApplication::arguments())
    if (argument.startsWith(outlineOption)) outlinePath = argument.mid(outlineOption.size());

  PellixApp::BrokerService::Options options;
  const auto location = PellixProtocol::PellixConstants::socketLocation();
  options.socketPath = location.path;
  // The private socket folder holds the instance lock too; the server checks it again.
  if (location.privateDirectory) PellixProtocol::createPrivateDirectory(*location.privateDirectory, ::geteuid());

  // A second instance leaves at once; the first one keeps serving.
  PellixApp::SingleInstance instance;
  if (instance.acquire(PellixApp::SingleInstance::lockPathFor(options.socketPath)) ==
      PellixApp::SingleInstance::Outcome::heldElsewhere)
    return 0;

  PellixApp::PellixApplication pellix(std::move(options));
  PellixApp::StatusMenuController menu(pellix.service(), pellix.updater());
  menu.requestQuit = [&pellix] { pellix.requestQuit(); };
  if (!outlinePath.isEmpty())
    menu.afterUpdate = [&menu, outlinePath] {
      writeOutline(outlinePath, PellixApp::StatusMenuModel::build(menu.inputs(), false).outline());
    };
  PellixApp::SystemQuitWatcher systemQuit([&pellix] { pellix.systemQuit(); });
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  PellixBroker::setUpBrokerProcess();  // the app hosts the broker
  const int status = runApplication(argc, argv);
  // The broker has been shut down and the socket removed. Some of its threads may still be
  // finishing (the shut-down waits a bounded time for the adapters): leave without running the
  // destructors of static objects, which those threads may still use.
  std::fflush(nullptr);
  std::_Exit(status);
}
