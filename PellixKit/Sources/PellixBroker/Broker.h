#pragma once
// The broker: one actor that owns every bus and shares each among client endpoints.
//
// How to call it
// --------------
// The broker's state lives on one strand. Every public operation returns an
// `asio::awaitable<T>` that hops onto that strand, runs there and resumes the caller on the
// caller's own executor, so it can be awaited from any coroutine:
//
//     co_await broker->start();
//     co_await broker->openChannel(handle, endpoint, false);
//
// From a thread that may block (never one of the runtime's own threads):
//
//     broker->wait(broker->start());
//     auto rows = broker->wait(broker->snapshot());
//
// From a thread that must not block (a UI thread): `broker->then(op, callback)` runs the
// operation and calls the callback with its result on a runtime thread.
//
// An operation that waits (for a channel, a task or a probe) lets other broker operations run
// meanwhile. Endpoints are called on the strand and must never block (PellixClientEndpoint.h).
// `sessionID` and `sessionStart` are fixed at construction and may be read from any thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "CANCore/CANChannel.h"
#include "CANCore/CANChannelStats.h"
#include "CANCore/CANDevice.h"
#include "CANCore/CANError.h"
#include "CANCore/CANFilter.h"
#include "CANCore/CANFrame.h"
#include "CANCore/CANTimestampNormalizer.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Task.h"
#include "PellixBroker/BitrateScan.h"
#include "PellixBroker/BrokerConfiguration.h"
#include "PellixBroker/BusTable.h"
#include "PellixBroker/PellixClientEndpoint.h"
#include "PellixBroker/ReachabilityMonitor.h"
#include "PellixBroker/RemoteBusConfig.h"
#include "PellixBroker/SharedBus.h"
#include "PellixProtocol/Payloads.h"

namespace PellixBroker {

struct BusDiagnostics;  // PellixBroker/BusDiagnostics.h

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  /// One client program on a bus: its name, and whether any of its connections started it.
  struct ClientInfo {
    std::string name;
    bool isLive = false;
    friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
    friend auto operator<=>(const ClientInfo&, const ClientInfo&) = default;
  };

  /// One bus's state as the application shows it.
  struct BusInfo {
    std::uint64_t handle = 0;
    std::string name;
    std::string model;
    bool isVirtual = false;
    bool isRemote = false;
    std::optional<std::string> peer;
    std::optional<PellixProtocol::RemoteBusSummary> remote;
    std::int64_t subscriberCount = 0;
    std::int64_t startedCount = 0;
    std::vector<ClientInfo> clients;
    /// Subscriptions of programs that sent no name (each counted, not merged).
    std::int64_t unnamedClientCount = 0;
    std::int64_t bitsPerSecond = 500000;
    bool bitrateIsConfigurable = true;
    std::optional<std::int64_t> programmedBitsPerSecond;
    CANCore::CANMode mode = CANCore::CANMode::normal;
    bool modeConfigurable = false;
    std::set<std::int64_t> unsupportedBitsPerSecond;
    bool onBus = false;
    std::optional<std::string> unreachable;
    bool passive = false;
    RemoteReachability reachability = RemoteReachability::unknown();
    double framesPerSecond = 0;
    std::optional<double> busLoadPercent;
    PellixProtocol::BusHealth health;
    std::optional<PellixProtocol::LinkLossRecord> lastLinkLoss;

    std::uint64_t id() const noexcept { return handle; }
    std::vector<std::string> clientNames() const;
    bool isActive() const noexcept { return onBus || (isVirtual && startedCount > 0); }
    friend bool operator==(const BusInfo&, const BusInfo&) = default;
  };

  /// A stored remote bus that the broker did not create, and why (RemoteBusConfig.h).
  using SetAsideRemoteBus = PellixBroker::SetAsideRemoteBus;

  /// Handles of virtual and remote buses: the base plus an index that is never reused.
  static constexpr std::uint64_t virtualHandleBase = 0xF000000000000000ULL;
  static constexpr std::uint64_t remoteHandleBase = 0xE000000000000000ULL;

  /// Builds a broker whose strand runs on `executor` (the process runtime's io_context). The
  /// io_context must outlive every operation of the broker. Nothing runs until `start()`.
  static std::shared_ptr<Broker> make(BrokerConfiguration configuration, Concurrency::Executor executor);
  /// The same on the process-wide runtime (`Concurrency::Runtime::shared()`).
  static std::shared_ptr<Broker> make(BrokerConfiguration configuration);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  /// Identifies this broker run (never 0); sent in the hello answer.
  const std::uint64_t sessionID;
  /// When this broker run began, seconds since 1970.
  const double sessionStart;

  // --- Lifecycle -----------------------------------------------------------------------------
  /// Creates the initial virtual and remote buses and starts the device monitor and the
  /// broker's background tasks. Call once.
  asio::awaitable<void> start();
  /// Stops the monitor and every task and closes every channel. Sends nothing to clients (stop
  /// the socket server first). Call at most once, at shutdown.
  asio::awaitable<void> stop();

  // --- Application operations ----------------------------------------------------------------
  /// Stores and hands on a bus's bit rate and reopens it; a refusal is reverted and returned.
  asio::awaitable<std::optional<CANCore::CANError>> setDeviceBitrate(std::string name, std::int64_t bitsPerSecond);
  /// Stores and hands on a bus's mode and reopens it; a refusal is reverted and returned.
  asio::awaitable<std::optional<CANCore::CANError>> setDeviceMode(std::string name, CANCore::CANMode mode);
  /// Re-probes idle remote buses whose last probe is at least the probe floor old.
  asio::awaitable<void> probeNow();
  /// One row per bus, ordered by name.
  asio::awaitable<std::vector<BusInfo>> snapshot();
  asio::awaitable<std::vector<PellixProtocol::BusHealthEntry>> busHealthList();

  // --- Diagnostics and the bit-rate scan (include PellixBroker/BusDiagnostics.h to await) -----
  /// The diagnostic record of the bus of that name; nothing when the broker has no such bus.
  asio::awaitable<std::optional<BusDiagnostics>> diagnostics(std::string name);
  /// The nominal rates a scan tries by default: the standard rates, fastest first.
  static std::vector<std::int64_t> standardScanRates();
  /// Finds an adapter's bit rate: listens silently at each candidate rate in turn for `dwell`
  /// seconds (the broker's clock), stops at the first rate that reads the bus cleanly, and puts
  /// the adapter back at its configured rate and mode. Never throws: a scan that cannot run is
  /// refused with a reason. `onProgress` runs on the strand (it must not block) before and after
  /// each rate and with the result. Cancelling the awaiting task ends the scan before the next
  /// rate; so does a client that starts the bus.
  asio::awaitable<BitrateScan> scanBitrates(std::string name, double dwell,
                                            std::vector<std::int64_t> rates = standardScanRates(),
                                            std::function<void(const BitrateScan&)> onProgress = {});

  // --- Virtual and remote buses --------------------------------------------------------------
  /// Adds a virtual bus ("vcanN" chosen for an empty name); nothing when the name is taken.
  /// A bus that would make a list of buses too long to send to a client, leave a full first
  /// watch burst too little room for the device events that follow it, or leave no room for
  /// adapters that arrive later, is refused with a `CANCore::CANException` (notSupported, with a
  /// reason that says what would help) and changes nothing; so is every addition, rename or new
  /// host below (BusListBudget).
  asio::awaitable<std::optional<CANCore::CANDeviceInfo>> addVirtualBus(std::string name);
  /// Removes a virtual bus; false when there is none of that name.
  asio::awaitable<bool> removeVirtualBus(std::string name);
  asio::awaitable<std::vector<std::string>> virtualBusNames();
  /// Adds a remote bus ("remoteN" chosen for an empty name); nothing when the name is taken.
  /// A port outside 1...65535, a local port outside 0...65535, or a name or host the wire cannot
  /// carry (over 65535 bytes, not UTF-8) is refused with a `CANCore::CANException`
  /// (notSupported, with the reason) and changes nothing.
  asio::awaitable<std::optional<CANCore::CANDeviceInfo>> addRemoteBus(RemoteBusConfig config);
  /// Gives a remote bus a new connection and/or name; false when refused. Ports out of range
  /// and texts the wire cannot carry are refused as by addRemoteBus.
  asio::awaitable<bool> updateRemoteBus(std::string name, RemoteBusConfig config);
  /// Removes a remote bus; false when there is none of that name.
  asio::awaitable<bool> removeRemoteBus(std::string name);
  asio::awaitable<std::vector<std::string>> remoteBusNames();
  /// One per remote bus, ordered by name.
  asio::awaitable<std::vector<RemoteBusConfig>> remoteBusConfigs();
  /// The stored remote buses that `start()` set aside (RemoteBusConfig.h), in the order given.
  asio::awaitable<std::vector<SetAsideRemoteBus>> setAsideRemoteBuses();
  /// Adds a remote bus made of `config` in place of the set-aside entry `entry` (an empty name
  /// keeps the stored one): false when no such entry is set aside or the name is taken; a
  /// configuration addRemoteBus refuses is refused the same way. The entry is kept until the
  /// bus is added.
  asio::awaitable<bool> replaceSetAsideRemoteBus(SetAsideRemoteBus entry, RemoteBusConfig config);
  /// Forgets the set-aside entry `entry`; false when there is none.
  asio::awaitable<bool> dropSetAsideRemoteBus(SetAsideRemoteBus entry);

  // --- Client operations (called by a connection's dispatcher, one request at a time) --------
  /// Registers the endpoint for device arrivals and removals and sends it every visible bus.
  asio::awaitable<void> watchDevices(EndpointPtr endpoint);
  /// Opens a bus for the endpoint (replacing an earlier subscription of it): answers busMode,
  /// or error(deviceNotFound).
  asio::awaitable<void> openChannel(std::uint64_t handle, EndpointPtr endpoint, bool echoesOwnSends);
  /// Starts the endpoint's bus: answers ok or error.
  asio::awaitable<void> start(EndpointPtr endpoint);
  /// Stops the endpoint's bus; answers nothing.
  asio::awaitable<void> stop(EndpointPtr endpoint);
  /// Transmits a frame: nothing on success, error on refusal or failure.
  asio::awaitable<void> send(EndpointPtr endpoint, CANCore::CANFrame frame, CANCore::CANSendOptions options);
  /// Sends the endpoint the "can't transmit as fast" notice.
  asio::awaitable<void> reportTransmitOverrun(EndpointPtr endpoint);
  /// Replaces the endpoint's acceptance filters; answers nothing.
  asio::awaitable<void> setFilters(EndpointPtr endpoint, std::vector<CANCore::CANFilter> filters);
  /// Answers one statistics message.
  asio::awaitable<void> requestStatistics(EndpointPtr endpoint);
  /// Closes the endpoint's subscription; answers nothing.
  asio::awaitable<void> closeSubscription(EndpointPtr endpoint);
  /// The endpoint's connection ended: forgets it everywhere. Call once per connection.
  asio::awaitable<void> connectionClosed(EndpointPtr endpoint);

  /// The explanation shown for a host on a directly attached link without a gateway.
  static std::string directLinkReason(const std::string& host, const std::string& interface);

  // --- Calling from outside a coroutine ------------------------------------------------------
  /// Runs `operation` and blocks the calling thread until it finishes; rethrows its exception.
  /// Never call it from one of the runtime's threads.
  template <class T>
  T wait(asio::awaitable<T> operation);
  /// Runs `operation` and hands its result (or its exception) to `done` on a runtime thread.
  template <class T>
  void then(asio::awaitable<T> operation, std::function<void(std::exception_ptr, T)> done);
  void then(asio::awaitable<void> operation, std::function<void(std::exception_ptr)> done);

  /// The strand every broker operation runs on.
  const Concurrency::Strand& strand() const noexcept { return strand_; }

 private:
  struct Passkey {};

 public:
  Broker(Passkey, BrokerConfiguration configuration, Concurrency::Executor executor);

 private:

  template <class T>
  static asio::awaitable<void> fulfil(asio::awaitable<T> operation, std::shared_ptr<std::promise<T>> promise);
  template <class T>
  static asio::awaitable<void> complete(asio::awaitable<T> operation, std::function<void(std::exception_ptr, T)> done);
  /// Starts `operation` on the strand without waiting for it.
  void spawn(asio::awaitable<void> operation);

  // Lifecycle, virtual buses, removal (BrokerCore.cpp)
  asio::awaitable<void> startBroker();
  asio::awaitable<void> stopBroker();
  void deviceArrived(const CANCore::CANDeviceInfo& info);
  void deviceLeft(const CANCore::CANDeviceInfo& info);
  asio::awaitable<void> startAutoMonitor(SharedBusPtr bus);
  /// Takes the bus out of the table at once (callers broadcast afterwards); the teardown
  /// itself runs in a task of its own.
  void retireBus(const SharedBusPtr& bus);
  asio::awaitable<void> teardownBus(SharedBusPtr bus);
  /// The first half of every teardown: marks the bus retired, cancels its tasks and reconnect.
  void stopBusTasks(SharedBus& bus);
  /// The second half: stops its idle-peer listener and, holding its gate, closes its channel.
  asio::awaitable<void> closeBus(SharedBusPtr bus);
  void broadcastToWatchers(const PellixProtocol::PellixMessage& message);
  /// Tells every watcher that the bus of `info` came into view (`connected`) or left it.
  void announceDevice(const CANCore::CANDeviceInfo& info, bool connected);
  /// Every bus, ordered by name; the bus under a handle (none when there is none).
  std::vector<SharedBusPtr> orderedBuses() const { return table_.ordered(); }
  SharedBusPtr findBus(std::uint64_t handle) const { return table_.find(handle); }
  /// Whether the record is still the table's bus under its handle and in use (not retired, the
  /// broker not stopped).
  bool isCurrent(const SharedBusPtr& bus) const;
  std::optional<CANCore::CANDeviceInfo> createVirtualBus(const std::string& name);
  bool deleteVirtualBus(const std::string& name);
  std::vector<std::string> listVirtualBusNames() const;

  // A bus's turn (BrokerOpening.cpp)
  //
  // Everything that moves one bus on or off the bus, or applies a setting to it, runs in that bus's
  // turn: its FIFO gate, held. `takeTurn` is the one place that takes the gate; once the turn
  // comes it checks that the work still applies, and the steps that do the work require the turn.

  /// Proof that a bus's gate is held (while the turn lives). Only `takeTurn` makes one.
  class BusTurn {
   public:
    BusTurn() = default;
    explicit operator bool() const noexcept { return held_.record() != nullptr; }
    const SharedBusPtr& bus() const noexcept { return held_.record(); }
    SharedBus* operator->() const noexcept { return held_.record().get(); }

   private:
    friend class Broker;
    BusTurn(SharedBusPtr bus, Concurrency::AsyncMutex::Guard guard) : held_(std::move(bus), std::move(guard)) {}
    // The gate belongs to the record: a turn that ends unlocks it before it lets the record go.
    Concurrency::OwnedGuard<SharedBus> held_;
  };
  /// The turn of this record; none when it left the table (or the broker stopped) before its turn
  /// came, unless `evenIfGone` (a removal's clean-up, a scan that goes on with its record).
  asio::awaitable<BusTurn> takeTurn(SharedBusPtr bus, bool evenIfGone = false);
  /// The turn of the bus that has `name` and one of `kinds` once the turn comes: when the bus
  /// waited for left or was renamed meanwhile, the bus of that name now (waited for in turn);
  /// none when no bus has that name any more.
  asio::awaitable<BusTurn> takeTurn(std::string name, std::vector<BusKind> kinds);
  /// Ends a turn early (the steps after it need no turn).
  static void endTurn(BusTurn& turn) { turn = BusTurn{}; }

  // Opening and settings (BrokerOpening.cpp)
  std::int64_t configuredRate(const std::string& name) const;
  CANCore::CANMode configuredMode(const std::string& name) const;
  bool wantedOpen(const SharedBus& bus) const;
  /// The rate and mode an open of a bus tried.
  struct OpenRequest {
    std::int64_t bitsPerSecond = 0;
    CANCore::CANMode mode = CANCore::CANMode::normal;
  };
  /// Reconciles the bus in a turn of its own.
  asio::awaitable<std::optional<CANCore::CANError>> reconcile(SharedBusPtr bus);
  /// Reconcile in the bus's turn; `tried`, when given, receives the rate and mode of the open it
  /// made (left as it was when it made none).
  asio::awaitable<std::optional<CANCore::CANError>> reconcileLocked(const BusTurn& turn,
                                                                    std::optional<OpenRequest>* tried = nullptr);
  asio::awaitable<std::optional<CANCore::CANError>> open(const BusTurn& turn, std::int64_t rate, CANCore::CANMode mode);
  asio::awaitable<std::optional<CANCore::CANError>> bringOnBus(const BusTurn& turn, std::int64_t rate,
                                                               CANCore::CANMode mode);
  /// Why a bus goes off: the broker closes it, or its channel's stream ended by itself.
  enum class OffBusCause { closed, streamEnded };
  /// Closes the bus's channel and forgets what belonged to that opening.
  asio::awaitable<void> takeOffBus(const BusTurn& turn, OffBusCause cause = OffBusCause::closed);
  asio::awaitable<void> noteSupportedRates(SharedBusPtr bus, std::shared_ptr<CANCore::CANChannel> channel);
  asio::awaitable<std::optional<CANCore::CANError>> changeBitrate(std::string name, std::int64_t bitsPerSecond);
  asio::awaitable<std::optional<CANCore::CANError>> changeMode(std::string name, CANCore::CANMode mode);
  /// The one path of both settings, once the new value is stored, in the bus's turn: reconciles
  /// the bus; on a refusal, learns from it, reverts the stored value (`revert` says whether it
  /// did) and reconciles again: the same bus, or, when it left meanwhile, whatever bus has its name
  /// now. The subscribers hear the bus mode afterwards (always, or when the advertised rate changed).
  asio::awaitable<std::optional<CANCore::CANError>> applySetting(BusTurn turn, std::function<bool()> revert,
                                                                 std::function<void(const CANCore::CANError&)> learn,
                                                                 bool announceAlways);
  /// Tells the subscribers of a bus that came back on the bus after a link loss, and logs it.
  void linkRestored(SharedBus& bus);
  std::optional<CANCore::CANBitTiming> busBitTiming(const SharedBus& bus) const;
  std::optional<CANCore::CANBitrate> busBitrate(const SharedBus& bus) const;
  SharedBus::RateAdvertisement advertisement(const SharedBus& bus) const;
  PellixProtocol::PellixMessage busModeMessage(SharedBus& bus);
  void notifyBusMode(SharedBus& bus);

  // Clients and fan-out (BrokerClients.cpp)
  void addWatcher(const EndpointPtr& endpoint);
  void subscribe(std::uint64_t handle, const EndpointPtr& endpoint, bool echoesOwnSends);
  asio::awaitable<void> startBusFor(EndpointPtr endpoint);
  asio::awaitable<void> stopBusFor(EndpointPtr endpoint);
  asio::awaitable<void> transmit(EndpointPtr endpoint, CANCore::CANFrame frame, CANCore::CANSendOptions options);
  void deliverTransmitOverrunNotice(const EndpointPtr& endpoint);
  void replaceFilters(const EndpointPtr& endpoint, std::vector<CANCore::CANFilter> filters);
  asio::awaitable<void> answerStatistics(EndpointPtr endpoint);
  asio::awaitable<void> unsubscribe(EndpointPtr endpoint);
  /// Takes a subscription out of both tables; its bus, when the broker still has it.
  SharedBusPtr detachSubscription(const SubscriptionPtr& subscription);
  /// Detaches a subscription; closes the bus in a task when nobody wants it.
  void dropSubscription(const SubscriptionPtr& subscription);
  SubscriptionPtr subscriptionOf(const EndpointPtr& endpoint) const;
  /// Marks an ended connection's transmitter in every subscriber's introduced ones: its
  /// identifier, when it comes back, names another program, which is introduced again.
  void forgetTransmitter(std::uint32_t transmitterID);
  void busReceived(std::uint64_t handle, const CANCore::CANEvent& event);
  CANCore::CANEvent stamp(const CANCore::CANEvent& event, std::uint64_t handle);
  /// Delivers one event to every started subscriber (frames only through their filters).
  void fanOut(SharedBus& bus, const CANCore::CANEvent& stamped);
  bool visibleToWatchers(const SharedBus& bus) const;

  // Link loss and reconnection (BrokerRemote.cpp)
  asio::awaitable<void> busChannelEnded(std::uint64_t handle, std::shared_ptr<CANCore::CANChannel> channel);
  void announce(CANCore::CANBusState state, SharedBus& bus, std::optional<std::string> notice);
  void startReconnecting(const SharedBusPtr& bus);
  asio::awaitable<bool> attemptReconnect(std::uint64_t handle, Concurrency::Task task);
  std::optional<CANCore::CANDeviceInfo> createRemoteBus(const RemoteBusConfig& config);
  /// Throws the refusal of a configuration that cannot be a bus (remoteBusProblem).
  static void checkRemoteBus(const RemoteBusConfig& config);
  /// Makes an initial remote bus, or sets the entry aside with the reason.
  void restoreRemoteBus(const StoredRemoteBus& entry);
  /// The set-aside entry equal to `entry`, or the end of the list.
  std::vector<SetAsideRemoteBus>::iterator findSetAside(const SetAsideRemoteBus& entry);
  asio::awaitable<bool> reconfigureRemoteBus(std::string name, RemoteBusConfig config);
  asio::awaitable<bool> deleteRemoteBus(std::string name);
  std::vector<RemoteBusConfig> listRemoteBusConfigs() const;
  std::vector<std::string> listRemoteBusNames() const;
  void reportRemoteBuses();
  ChannelMaker remoteChannelMaker(const PellixCannelloni::CannelloniConfig& connection) const;
  void writeLog(const std::string& line) const;

  // The bus table as the reachability monitor sees it (BrokerCore.cpp)
  class ReachabilityTable final : public ReachabilityMonitor::BusTable {
   public:
    explicit ReachabilityTable(Broker& broker) : broker_(broker) {}
    std::vector<SharedBusPtr> remoteBuses() const override;
    SharedBusPtr tableBus(std::uint64_t handle) const override;
    void announceVisibility(const CANCore::CANDeviceInfo& info, bool visible) override;
    std::int64_t rateFor(const std::string& name) const override;
    std::weak_ptr<void> lifetime() const override;

   private:
    Broker& broker_;
  };

  // Snapshot and health (BrokerSnapshot.cpp)
  asio::awaitable<std::vector<BusInfo>> collectSnapshot();
  asio::awaitable<std::optional<CANCore::CANChannelStats>> statisticsOf(SharedBusPtr bus);
  BusInfo busInfo(const SharedBus& bus, const std::optional<CANCore::CANChannelStats>& stats) const;
  PellixProtocol::BusHealth busHealth(const SharedBus& bus, const std::optional<CANCore::CANChannelStats>& stats) const;
  std::vector<ClientInfo> clientList(const SharedBus& bus) const;

  // Diagnostics and the bit-rate scan (BrokerDiagnostics.cpp, BrokerScan.cpp)
  asio::awaitable<std::optional<BusDiagnostics>> collectDiagnostics(std::string name);
  asio::awaitable<BitrateScan> runBitrateScan(std::string name, double dwell, std::vector<std::int64_t> rates,
                                                std::function<void(const BitrateScan&)> onProgress);

  // --- State (strand-confined unless noted) ---------------------------------------------------
  Concurrency::Strand strand_;
  const ChannelFactory channelFactory_;
  const RemoteChannelFactory remoteChannelFactory_;
  const MonitorFactory monitorFactory_;
  std::shared_ptr<CANCore::CANMonitor> monitor_;
  Concurrency::Task monitorTask_;
  /// Every bus the broker knows, with the names and list costs that go with them.
  BusTable table_;
  std::map<std::uint64_t, EndpointPtr> watchers_;
  std::map<std::uint64_t, SubscriptionPtr> subscriptions_;
  std::set<std::uint64_t> scanningBuses_;
  std::uint64_t nextVirtualIndex_ = 0;
  const std::vector<std::string> initialVirtualBuses_;
  std::uint64_t nextRemoteIndex_ = 0;
  const std::vector<StoredRemoteBus> initialRemoteBuses_;
  /// Initial remote buses that were not created, each with its reason: still handed to the host
  /// with every remote-bus report, so a stored entry is never silently dropped.
  std::vector<SetAsideRemoteBus> setAside_;
  const std::function<void(const std::vector<StoredRemoteBus>&)> onRemoteBusesChange_;
  const double baseReconnectDelay_;
  const double maxReconnectDelay_;
  std::map<std::string, std::int64_t> deviceBitsPerSecond_;
  const std::function<void(const std::string&, std::int64_t)> onBitrateChange_;
  std::map<std::string, CANCore::CANMode> deviceModes_;
  const std::function<void(const std::string&, CANCore::CANMode)> onModeChange_;
  const bool autoMonitorPhysical_;
  const std::function<void(const std::string&)> log_;
  Concurrency::Clock& clock_;
  CANCore::CANTimestampNormalizer normalizer_;
  bool started_ = false;
  bool stopped_ = false;
  ReachabilityTable reachabilityTable_{*this};
  /// Probes, listeners and the network-path watch of the remote buses.
  ReachabilityMonitor reachability_;
};

// --- Template members ---------------------------------------------------------------------------

template <class T>
asio::awaitable<void> Broker::fulfil(asio::awaitable<T> operation, std::shared_ptr<std::promise<T>> promise) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(operation);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      promise->set_exception(failure);
    else
      promise->set_value();
  } else {
    std::optional<T> result;
    try {
      result.emplace(co_await std::move(operation));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      promise->set_exception(failure);
    else
      promise->set_value(std::move(*result));
  }
}

template <class T>
T Broker::wait(asio::awaitable<T> operation) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  spawn(fulfil<T>(std::move(operation), promise));
  return future.get();
}

template <class T>
asio::awaitable<void> Broker::complete(asio::awaitable<T> operation, std::function<void(std::exception_ptr, T)> done) {
  std::exception_ptr failure;
  std::optional<T> result;
  try {
    result.emplace(co_await std::move(operation));
  } catch (...) {
    failure = std::current_exception();
  }
  if (done) done(failure, failure ? T{} : std::move(*result));
}

template <class T>
void Broker::then(asio::awaitable<T> operation, std::function<void(std::exception_ptr, T)> done) {
  spawn(complete<T>(std::move(operation), std::move(done)));
}

}  // namespace PellixBroker
