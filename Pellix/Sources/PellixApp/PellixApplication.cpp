/*
 * Ties the broker service's lifetime to the application's event loop and funnels both kinds of
 * quit into one replaceable callback.
 */
#include "PellixApp/PellixApplication.h"

#include <QCoreApplication>

namespace PellixApp {

PellixApplication::PellixApplication(BrokerService::Options options, QObject* parent)
    : QObject(parent),
      service_(std::make_unique<BrokerService>(std::move(options))),
      updater_(std::make_unique<Updater>()) {
  quit = [] { QCoreApplication::quit(); };
  // Termination closes the socket and the broker before the objects go.
  if (auto* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { service_->shutDown(); });
}

PellixApplication::~PellixApplication() { service_->shutDown(); }

void PellixApplication::requestQuit(std::function<void(bool)> decided) {
  // The question is built inside the refresh callback, so it judges the buses as refreshed;
  // `decided` hears the answer before the event loop is told to end.
  service_->refresh([this, decided = std::move(decided)] {
    bool quits = true;
    if (const auto question = QuitConfirmation::make(service_->buses())) quits = confirmQuit(*question);
    if (decided) decided(quits);
    if (quits && quit) quit();
  });
}

void PellixApplication::systemQuit() {
  if (quit) quit();
}

}  // namespace PellixApp
