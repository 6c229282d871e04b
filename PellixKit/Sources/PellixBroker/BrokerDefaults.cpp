/*
 * Supplies the broker's stock collaborators: factories that open local and remote channels, the
 * monitors that watch for adapters, and the network helpers for remote buses. The factories are
 * lambdas without captures, so no channel is opened and no host probed until one is called. A
 * partly filled set of remote collaborators is completed on a copy, keeping whatever the caller
 * supplied.
 */
#include "CANCore/CANChannel.h"
#include "Concurrency/AsyncStream.h"
#include "PellixBroker/BrokerConfiguration.h"
#include "PellixBroker/ModuleStrings.h"
#include "PellixCannelloni/CannelloniChannel.h"
#include "PellixCannelloni/NetworkPath.h"
#include "Rundle/AnyCANMonitor.h"
#include "Rundle/CANDeviceFactory.h"

namespace PellixBroker {

namespace {

/// A monitor that knows no adapter: it reports nothing and ends its stream when stopped.
class EmptyMonitor final : public CANCore::CANMonitor {
 public:
  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> events() override { return stream_; }
  void start() override {}
  // Finishing the stream releases a reader waiting for the next event; no event is ever sent that
  // could wake it.
  void stop() override { stream_->finish(); }

 private:
  // Created with the monitor, so a reader that asks before start() holds the same stream that
  // stop() finishes.
  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> stream_ =
      Concurrency::AsyncStream<CANCore::CANDeviceEvent>::make(Concurrency::Buffering::unbounded);
};

}  // namespace

ChannelFactory BrokerDefaults::channelFactory() {
  return [](const CANCore::CANDeviceInfo& info) -> std::shared_ptr<CANCore::CANChannel> {
    return Rundle::openChannel(info);
  };
}

RemoteChannelFactory BrokerDefaults::remoteChannelFactory() {
  return [](const PellixCannelloni::CannelloniConfig& config, double connectTimeout) -> std::shared_ptr<CANCore::CANChannel> {
    return std::make_shared<PellixCannelloni::CannelloniChannel>(config, connectTimeout);
  };
}

MonitorFactory BrokerDefaults::monitorFactory() {
  return []() -> std::shared_ptr<CANCore::CANMonitor> { return std::make_shared<Rundle::AnyCANMonitor>(); };
}

std::shared_ptr<CANCore::CANMonitor> BrokerDefaults::emptyMonitor() { return std::make_shared<EmptyMonitor>(); }

// An empty std::function tests false, and only such members are filled. With just hostProbe set,
// that one is kept and the other three get defaults.
RemoteCollaborators RemoteCollaborators::withDefaults() const {
  RemoteCollaborators result = *this;
  if (!result.hostProbe)
    result.hostProbe = [](std::string host, std::int64_t port) { return PellixCannelloni::HostProbe::probe(std::move(host), port); };
  if (!result.peerListener)
    result.peerListener = [](const PellixCannelloni::CannelloniConfig& config) -> std::shared_ptr<PellixCannelloni::PeerListening> {
      return std::make_shared<PellixCannelloni::IdlePeerListener>(config);
    };
  if (!result.routeDiagnosis)
    result.routeDiagnosis = [](std::string host) { return PellixCannelloni::RouteDiagnosis::diagnose(std::move(host)); };
  if (!result.networkPaths) result.networkPaths = [] { return PellixCannelloni::NetworkPath::changes(); };
  return result;
}

}  // namespace PellixBroker
