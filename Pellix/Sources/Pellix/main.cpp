// Pellix: the tray application that hosts the broker and serves it on the socket.

#include <unistd.h>

#include <QApplication>

#include "PellixApp/PellixApplication.h"
#include "PellixApp/SingleInstance.h"
#include "PellixApp/SystemQuitWatcher.h"
#include "PellixProtocol/PellixConstants.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pellix"));
  QApplication::setOrganizationName(QStringLiteral("larkmoor"));
  QApplication::setDesktopFileName(QStringLiteral("com.larkmoor.Pellix"));
  QApplication::setQuitOnLastWindowClosed(false);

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
  PellixApp::SystemQuitWatcher systemQuit([&pellix] { pellix.systemQuit(); });
  return QApplication::exec();
}
