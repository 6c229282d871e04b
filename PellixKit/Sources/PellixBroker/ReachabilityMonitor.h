#pragma once
// Reachability of idle remote buses: the probe sweep, on-demand probes with their floor, the
// trial open of a TCP bus, the host probe and idle-peer listener of a UDP bus, route diagnosis
// and the network-path watch. It runs on the broker's strand, keeps its own record of each bus
// (keyed by handle) and reaches the broker's bus table only through `BusTable`.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "CANCore/CANDevice.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Task.h"
#include "PellixBroker/BrokerConfiguration.h"
#include "PellixBroker/RemoteCollaborators.h"
#include "PellixBroker/RemoteReachability.h"
#include "PellixBroker/SharedBus.h"

namespace Concurrency {
template <class T>
class AsyncStream;
}

namespace PellixBroker {

class ReachabilityMonitor {
 public:
  /// What the monitor needs of the bus table. Called on the strand only.
  class BusTable {
   public:
    /// The remote buses, ordered by name.
    virtual std::vector<SharedBusPtr> remoteBuses() const = 0;
    /// The bus of that handle while it is in the table.
    virtual SharedBusPtr tableBus(std::uint64_t handle) const = 0;
    /// The bus of `info` came into view of watchers (`visible`) or left it.
    virtual void announceVisibility(const CANCore::CANDeviceInfo& info, bool visible) = 0;
    /// The bit rate configured for the bus of that name.
    virtual std::int64_t rateFor(const std::string& name) const = 0;
    /// The table's owner: the monitor's tasks hold it weakly and stand down once it is gone.
    virtual std::weak_ptr<void> lifetime() const = 0;

   protected:
    ~BusTable() = default;
  };

  struct Settings {
    Concurrency::Strand strand;
    RemoteChannelFactory channelFactory;
    RemoteCollaborators collaborators;
    double probeInterval = 30.0;
    double probeFloor = 0;
    Concurrency::Clock* clock = nullptr;
    Concurrency::Clock* sweepClock = nullptr;
  };

  ReachabilityMonitor(BusTable& table, Settings settings);
  ReachabilityMonitor(const ReachabilityMonitor&) = delete;
  ReachabilityMonitor& operator=(const ReachabilityMonitor&) = delete;

  /// The explanation shown for a host on a directly attached link without a gateway.
  static std::string directLinkReason(const std::string& host, const std::string& interface);

  /// Starts the sweep and the network-path watch.
  void start();
  /// Stops the sweep and the watch; no listener starts afterwards.
  void stop();

  /// Re-probes idle remote buses whose last probe is at least the probe floor old.
  void probePastFloor();
  /// Probes the bus when it is an idle remote bus; otherwise ends its probe.
  void kickProbe(SharedBus& bus);
  /// Starts the idle-peer listener of an idle UDP remote bus that has none.
  void startListening(SharedBus& bus);
  /// Stops the bus's listener in a task of its own.
  void dropListener(SharedBus& bus);
  /// Takes the bus's listener (the caller stops it); nothing when it has none.
  std::shared_ptr<PellixCannelloni::PeerListening> takeListener(std::uint64_t handle);
  static asio::awaitable<void> stopListener(std::shared_ptr<PellixCannelloni::PeerListening> listener);

  /// The bus went on the bus: its probe ends, and a TCP bus is reachable.
  void wentOnBus(SharedBus& bus);
  /// A frame or event arrived from the bus: a remote bus has heard its peer.
  void trafficSeen(SharedBus& bus);
  /// Ends a bus's direct-link diagnosis and forgets its reason (its host changed).
  void clearDirectLink(std::uint64_t handle);
  /// The bus has a new connection: its probe and listener end and its reachability is unknown.
  void connectionReplaced(SharedBus& bus);
  /// The bus leaves the table: its probe and diagnosis end.
  void stopTasks(std::uint64_t handle);
  /// The bus is gone: its record is dropped; its listener, if any, is handed back to stop.
  std::shared_ptr<PellixCannelloni::PeerListening> forget(std::uint64_t handle);

  /// The reachability watchers see: a bus not known reachable is unreachable while there is no
  /// network.
  RemoteReachability effectiveReachability(const SharedBus& bus) const;
  /// Whether watchers see the bus.
  bool isVisible(const SharedBus& bus) const;

 private:
  /// The monitor's record of one bus.
  struct BusState {
    RemoteReachability reachability = RemoteReachability::unknown();
    bool probeAnswered = false;
    Concurrency::Task probeTask;
    std::int64_t probeOwner = 0;
    std::optional<std::uint64_t> lastProbeStart;
    std::int64_t probeGeneration = 0;
    std::optional<std::string> directLinkReason;
    std::shared_ptr<PellixCannelloni::PeerListening> listener;
    Concurrency::Task listenTask;
    std::int64_t listenGeneration = 0;
    bool heardPeer = false;
    Concurrency::Task directLinkTask;
  };

  BusState& state(std::uint64_t handle);
  const BusState* stateIfAny(std::uint64_t handle) const;
  static bool isIdle(const SharedBus& bus);
  /// The bus of `handle` when it is still idle and `generation` is still its probe generation:
  /// a probe that waited applies its result only to the bus it started on.
  SharedBusPtr probedBus(std::uint64_t handle, std::int64_t generation) const;
  void probeIdleRemoteBuses();
  asio::awaitable<void> probeHost(std::uint64_t handle, std::int64_t generation);
  asio::awaitable<void> probe(std::uint64_t handle, std::int64_t generation);
  /// The common end of every probe: clears the probe task and re-kicks a bus still unanswered.
  void finishProbe(std::uint64_t handle, std::int64_t generation);
  void setReachability(RemoteReachability reachability, SharedBus& bus);
  void reconcileListeners();
  void peerHeard(std::uint64_t handle, std::int64_t generation);
  void listenerEnded(std::uint64_t handle, std::int64_t generation);
  void expireHeardPeers();
  void networkPathChanged(bool up);
  void kickDirectLinkDiagnosis(SharedBus& bus);
  asio::awaitable<void> runDirectLinkDiagnosis(std::uint64_t handle, std::string host, Concurrency::Task task);

  BusTable& table_;
  const Concurrency::Strand strand_;
  const RemoteChannelFactory channelFactory_;
  const RemoteCollaborators remote_;
  const double probeInterval_;
  const double probeFloor_;
  Concurrency::Clock& clock_;
  Concurrency::Clock& sweepClock_;
  std::map<std::uint64_t, BusState> buses_;
  Concurrency::Task probeSweep_;
  Concurrency::Task pathWatch_;
  std::shared_ptr<Concurrency::AsyncStream<bool>> pathStream_;
  bool hasNetwork_ = true;
  bool stopped_ = false;
};

}  // namespace PellixBroker
