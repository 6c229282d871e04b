#pragma once
// The remote-reachability collaborators a host passes to the broker. Each empty member means
// the standard one of the remote-bus module (HostProbe::probe, IdlePeerListener,
// RouteDiagnosis::diagnose, NetworkPath::changes).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "PellixCannelloni/CannelloniConfig.h"
#include "PellixCannelloni/HostProbe.h"
#include "PellixCannelloni/IdlePeerListener.h"
#include "PellixCannelloni/RouteDiagnosis.h"

namespace Concurrency {
template <class T>
class AsyncStream;
}

namespace PellixBroker {

struct RemoteCollaborators {
  /// A TCP reachability probe of a host and port; never throws.
  std::function<asio::awaitable<PellixCannelloni::HostProbe::Result>(std::string host, std::int64_t port)> hostProbe;
  /// Makes a new idle-peer listener for a remote bus's connection; binds nothing until started.
  std::function<std::shared_ptr<PellixCannelloni::PeerListening>(const PellixCannelloni::CannelloniConfig&)>
      peerListener;
  /// The routing table's answer for a host; never throws.
  std::function<asio::awaitable<PellixCannelloni::RouteDiagnosis::Finding>(std::string host)> routeDiagnosis;
  /// A stream of "a usable network path exists" values; called once by `Broker::start()`.
  std::function<std::shared_ptr<Concurrency::AsyncStream<bool>>()> networkPaths;

  /// These collaborators with every empty member replaced by the standard one.
  RemoteCollaborators withDefaults() const;
};

}  // namespace PellixBroker
