// `pellixctl serve`: the broker in the foreground.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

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

namespace {

/// Leaves the process without running the destructors of its static objects. Threads the broker
/// started (its runtime's, calls handed off to other threads, device monitors) are not all joined
/// when it stops, and must never find those objects destroyed under them.
[[noreturn]] void leave(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

/// Why the broker could not start, on standard error. Never throws: short of memory, the English
/// text goes out alone.
void reportStartFailure(const std::string& message) noexcept {
  try {
    printError(toolName() + ": " + message);
    return;
  } catch (...) {
  }
  const std::string& name = toolName();
  static constexpr char text[] = ": could not start the broker\n";
  (void)!::write(STDERR_FILENO, name.data(), name.size());
  (void)!::write(STDERR_FILENO, text, sizeof text - 1);
}

/// The reason a start failed for want of memory, threads or another resource.
std::string startFailureReason(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::system_error& error) {
    return error.code().message();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory).message();
  } catch (const std::exception& error) {
    return error.what();
  }
}

}  // namespace

int serve() {
  PellixBroker::setUpBrokerProcess();
  // SIGINT and SIGTERM are taken by sigwait below: block them before any thread exists, so
  // every thread the broker and the server start inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::shared_ptr<PellixBroker::Broker> broker;
  std::unique_ptr<PellixBroker::PellixSocketServer> server;
  std::optional<std::string> failure;
  try {
    // The standard construction values: adapters monitored on arrival, "vcan0", reconnects from
    // 1 s doubling to 30 s, probes every 30 s and on demand no sooner than 5 s; nothing
    // remembered.
    PellixBroker::BrokerConfiguration configuration;
    // Remote buses use the real cannelloni channel and reachability collaborators (host probe,
    // idle-peer listener, route diagnosis, network-path watch).
    configuration.remoteChannelFactory = PellixBroker::BrokerDefaults::remoteChannelFactory();
    configuration.remote = PellixBroker::RemoteCollaborators{}.withDefaults();
    broker = PellixBroker::Broker::make(std::move(configuration));
    broker->wait(broker->start());
    server = std::make_unique<PellixBroker::PellixSocketServer>(PellixProtocol::PellixConstants::socketPath(), broker);
    server->start();
  } catch (const PellixBroker::PellixServerError& error) {
    failure = moduleFormat("could not start server: %@", error.description());
  } catch (...) {
    // Out of memory, address space or threads before serving: say so rather than abort.
    try {
      failure = moduleFormat("could not start the broker: %@", startFailureReason(std::current_exception()));
    } catch (...) {
      failure = std::string();
    }
  }
  if (failure) {
    if (failure->empty())
      reportStartFailure("could not start the broker");
    else
      reportStartFailure(*failure);
    server.reset();
    if (broker) {
      try {
        broker->wait(broker->stop());
      } catch (...) {
      }
    }
    leave(1);
  }
  printError(moduleFormat("pellix broker listening at %@", server->socketPath()));

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  server->stop();
  broker->wait(broker->stop());
  // The socket is gone and the broker stopped.
  leave(0);
}

}  // namespace PellixCLI
