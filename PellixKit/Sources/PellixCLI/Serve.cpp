// `pellixctl serve`: the broker in the foreground.

#include <pthread.h>
#include <signal.h>

#include "PellixBroker/Broker.h"
#include "PellixBroker/BrokerConfiguration.h"
#include "PellixBroker/PellixSocketServer.h"
#include "PellixBroker/ProcessSetUp.h"
#include "PellixBroker/UndrivableDevices.h"
#include "PellixCLI/Commands.h"
#include "PellixCLI/Output.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixCLI {

std::vector<std::string> undrivableDeviceMessages() {
  std::vector<std::string> messages;
  for (const auto& device : PellixBroker::UndrivableDevices::attached()) messages.push_back(device.message);
  return messages;
}

int serve() {
  PellixBroker::setUpBrokerProcess();
  // SIGINT and SIGTERM are taken by sigwait below: block them before any thread exists, so
  // every thread the broker and the server start inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The standard construction values: adapters monitored on arrival, "vcan0", reconnects from
  // 1 s doubling to 30 s, probes every 30 s and on demand no sooner than 5 s; nothing remembered.
  PellixBroker::BrokerConfiguration configuration;
  // Remote buses use the real cannelloni channel and reachability collaborators (host probe,
  // idle-peer listener, route diagnosis, network-path watch).
  configuration.remoteChannelFactory = PellixBroker::BrokerDefaults::remoteChannelFactory();
  configuration.remote = PellixBroker::RemoteCollaborators{}.withDefaults();
  auto broker = PellixBroker::Broker::make(std::move(configuration));
  broker->wait(broker->start());

  PellixBroker::PellixSocketServer server(PellixProtocol::PellixConstants::socketPath(), broker);
  try {
    server.start();
  } catch (const PellixBroker::PellixServerError& error) {
    fail(moduleFormat("could not start server: %@", error.description()));
  }
  printError(moduleFormat("pellix broker listening at %@", server.socketPath()));

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  server.stop();
  broker->wait(broker->stop());
  return 0;
}

}  // namespace PellixCLI
