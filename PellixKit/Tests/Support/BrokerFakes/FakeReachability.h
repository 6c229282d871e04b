#pragma once
// Scripted stand-ins for the reachability collaborators of remote buses: a host probe and a
// route diagnosis whose answers the test sets, an idle-peer listener the test makes "hear" its
// peer, and a network-path stream the test feeds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Concurrency/AsyncStream.h"
#include "PellixBroker/RemoteCollaborators.h"
#include "PellixCannelloni/CannelloniConfig.h"
#include "PellixCannelloni/HostProbe.h"
#include "PellixCannelloni/IdlePeerListener.h"
#include "PellixCannelloni/RouteDiagnosis.h"

namespace BrokerFakes {

/// An idle-peer listener that binds nothing: `hear()` stands for one datagram from the peer.
class FakePeerListener final : public PellixCannelloni::PeerListening {
 public:
  explicit FakePeerListener(PellixCannelloni::CannelloniConfig config);
  std::shared_ptr<Concurrency::AsyncStream<std::monostate>> heard() override;
  void start() override;
  asio::awaitable<void> stop() override;

  void hear();
  /// The listener fails by itself: its stream ends without a stop.
  void endByItself();
  bool isStarted() const;
  bool isStopped() const;
  const PellixCannelloni::CannelloniConfig& config() const { return config_; }

 private:
  const PellixCannelloni::CannelloniConfig config_;
  const std::shared_ptr<Concurrency::AsyncStream<std::monostate>> heard_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool stopped_ = false;
};

/// The broker's reachability collaborators, all scripted. Thread-safe.
class FakeReachability {
 public:
  FakeReachability();
  /// Collaborators bound to this object (which must outlive the broker).
  PellixBroker::RemoteCollaborators collaborators();

  void setHostAnswer(PellixCannelloni::HostProbe::Result answer);
  void setRouteFinding(PellixCannelloni::RouteDiagnosis::Finding finding);
  /// One network-path update.
  void pathChanged(bool up);

  int hostProbeCount() const;
  int routeDiagnosisCount() const;
  std::vector<std::shared_ptr<FakePeerListener>> listeners() const;
  /// The newest listener made for `host`, or null.
  std::shared_ptr<FakePeerListener> listenerFor(const std::string& host) const;
  bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  PellixCannelloni::HostProbe::Result hostAnswer_ = PellixCannelloni::HostProbe::Result::up();
  PellixCannelloni::RouteDiagnosis::Finding finding_ = PellixCannelloni::RouteDiagnosis::Finding::routedViaGateway();
  int hostProbes_ = 0;
  int diagnoses_ = 0;
  std::vector<std::shared_ptr<FakePeerListener>> listeners_;
  const std::shared_ptr<Concurrency::AsyncStream<bool>> paths_;
};

}  // namespace BrokerFakes
