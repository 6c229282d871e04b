#include "PellixCannelloni/RouteDiagnosis.h"

#include <sys/socket.h>

#include <mutex>

#include <asio/use_awaitable.hpp>

#include "PellixCannelloni/Network/Netlink.h"
#include "PellixCannelloni/Network/Resolver.h"
#include "PellixCannelloni/ModuleText.h"

namespace PellixCannelloni {

using Finding = RouteDiagnosis::Finding;

Finding RouteDiagnosis::diagnoseSync(const std::string& host) {
  // Diagnoses run one after another.
  static std::mutex serial;
  std::lock_guard guard(serial);

  auto resolution = Network::resolve(host, SOCK_DGRAM);
  if (resolution.error || resolution.addresses.empty()) {
    return Finding::inconclusive(moduleFormat("Couldn\u2019t resolve %@", host));
  }
  const auto& destination = resolution.addresses.front();
  Network::RouteQuery query;
  auto hostRoute = query.route(destination);
  if (!hostRoute || hostRoute->error != 0 || !hostRoute->isUsable()) return Finding::noRoute();
  // This machine's own and loopback addresses are never a direct link to another host.
  if (destination.isLoopback() || hostRoute->isLocal() || Network::isLoopbackInterface(hostRoute->interfaceIndex)) {
    return Finding::routedViaGateway();
  }
  if (hostRoute->hasGateway) return Finding::routedViaGateway();
  auto defaultRoute = query.defaultRoute(destination.family());
  if (defaultRoute && defaultRoute->interfaceIndex == hostRoute->interfaceIndex) return Finding::routedViaGateway();
  auto name = Network::interfaceName(hostRoute->interfaceIndex);
  return Finding::directLinkNoGateway(name ? *name : moduleString("the interface"));
}

asio::awaitable<Finding> RouteDiagnosis::diagnose(std::string host) {
  // Not a coroutine itself: the look-up and the queries run on the pool, the caller awaits.
  auto job = [host = std::move(host)] { return diagnoseSync(host); };
  return Network::asyncBlocking<Finding>(std::move(job), asio::use_awaitable);
}

}  // namespace PellixCannelloni
