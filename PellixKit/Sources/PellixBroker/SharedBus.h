#pragma once
// The broker's record of one bus and of one client's attachment to it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CANCore/CANBitTiming.h"
#include "CANCore/CANBitrate.h"
#include "CANCore/CANBusHealth.h"
#include "CANCore/CANChannel.h"
#include "CANCore/CANChannelStats.h"
#include "CANCore/CANDevice.h"
#include "CANCore/CANFilter.h"
#include "CANCore/CANFrame.h"
#include "Concurrency/AsyncMutex.h"
#include "Concurrency/Task.h"
#include "PellixBroker/PellixClientEndpoint.h"
#include "PellixCannelloni/CannelloniConfig.h"
#include "PellixProtocol/Payloads.h"
#include "PellixProtocol/PellixConstants.h"
#include "PellixProtocol/RecentTransmitters.h"

namespace PellixBroker {

/// What kind of bus a record describes (not the bus picker kit's kind).
enum class BusKind { physical, virtualBus, remote };  // "virtual" is a C++ keyword

/// One client endpoint's attachment to one bus. Compared by identity.
class Subscription {
 public:
  Subscription(EndpointPtr endpoint, std::uint64_t busHandle, bool echoesOwnSends)
      : endpoint(std::move(endpoint)), busHandle(busHandle), echoesOwnSends(echoesOwnSends) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  const EndpointPtr endpoint;
  const std::uint64_t busHandle;
  bool started = false;
  CANCore::CANFilterBox filter;  ///< thread-safe on its own
  const bool echoesOwnSends;
  /// A transmitter this subscriber heard from. `connectionEnded`: its connection has ended since,
  /// so a frame with its identifier comes from another connection (the identifiers wrap) and is
  /// introduced again.
  struct HeardTransmitter {
    std::uint32_t id = 0;
    bool connectionEnded = false;
  };
  /// The transmitters this subscriber heard from most recently (their introduction or a frame of
  /// theirs), which its client still names; a frame from any other is introduced again first.
  PellixProtocol::RecentTransmitters<HeardTransmitter> announcedTransmitters{
      PellixProtocol::PellixConstants::brokerTransmitterLimit};
};

using SubscriptionPtr = std::shared_ptr<Subscription>;

/// Opens a new channel for a bus, or throws.
using ChannelMaker = std::function<std::shared_ptr<CANCore::CANChannel>()>;

/// The broker's record of one bus. Every field is read and written on the broker's strand only
/// (the filter box and the meter carry their own locks). Compared by identity; a bus that comes
/// back gets a new record.
class SharedBus {
 public:
  /// What the subscribers of a bus were last told in a busMode message.
  struct RateAdvertisement {
    std::optional<CANCore::CANBitrate> bitrate;
    std::optional<CANCore::CANBitTiming> bitTiming;
    friend bool operator==(const RateAdvertisement&, const RateAdvertisement&) = default;
  };

  /// Maximum number of distinct identifiers remembered per opening.
  static constexpr std::size_t idsSeenLimit = 4096;

  /// `firstSeen`: when the bus appeared, by the broker's wall clock (seconds since 1970).
  SharedBus(CANCore::CANDeviceInfo info, BusKind kind, std::optional<PellixCannelloni::CannelloniConfig> remoteConnection,
            ChannelMaker makeChannel, double firstSeen);
  SharedBus(const SharedBus&) = delete;
  SharedBus& operator=(const SharedBus&) = delete;

  CANCore::CANDeviceInfo info;  ///< renamed only through the broker's BusTable
  const BusKind kind;
  ChannelMaker makeChannel;
  std::function<void()> onClientStart;
  std::optional<PellixCannelloni::CannelloniConfig> remoteConnection;  ///< changed only through the BusTable
  std::shared_ptr<CANCore::CANChannel> channel;
  bool onBus = false;
  std::optional<CANCore::CANBitrate> bitrate;
  std::optional<CANCore::CANMode> mode;
  std::optional<CANCore::CANBitTiming> bitTiming;
  RateAdvertisement advertisedRate;
  bool listenOnlySupported = true;
  std::set<std::int64_t> unsupportedRates;
  std::map<std::uint64_t, SubscriptionPtr> subscriptions;
  Concurrency::Task rxTask;
  Concurrency::Task generatorTask;
  Concurrency::Task reconnectTask;
  std::optional<std::string> lastError;
  std::optional<std::uint64_t> linkLostAt;
  std::optional<PellixProtocol::LinkLossRecord> linkLossRecord;
  std::optional<std::string> lastOpenFailure;
  CANCore::CANStatsMeter meter;
  CANCore::CANBusHealth analyser;
  std::optional<CANCore::CANBusHealth::Hint> latchedHint;
  std::set<std::uint32_t> idsSeen;
  bool idsSeenSaturated = false;
  std::uint64_t transmitEchoes = 0;
  std::optional<std::uint64_t> lastFrameAt;
  std::optional<double> onBusSince;  ///< seconds since 1970
  std::optional<std::pair<CANCore::CANStatusEvent::ErrorKind, std::uint64_t>> lastNamedError;
  std::uint64_t acknowledgementErrors = 0;
  std::int64_t txErrorPeak = 0;
  const double firstSeen;  ///< seconds since 1970
  std::uint64_t busOffsSeen = 0;
  std::optional<std::uint64_t> lastBusOffAt;
  std::uint64_t acknowledgementErrorsSeen = 0;
  std::optional<std::uint64_t> lastAcknowledgementErrorAt;
  std::optional<std::uint64_t> lastBusErrorAt;
  std::optional<CANCore::CANBusState> lastSeenState;
  bool autoMonitorEnabled = true;

  // Kept by the broker beside the record's documented fields:
  /// Serialises everything that moves this bus on or off the bus.
  const std::shared_ptr<Concurrency::AsyncMutex> gate = std::make_shared<Concurrency::AsyncMutex>();
  /// Set once the record has left the broker's table (removed, or the broker stopped); work
  /// that resumes after a wait finds it and stands down.
  bool retired = false;
  /// Set while a bit-rate scan holds the bus: no reconnect starts meanwhile.
  bool scanInProgress = false;
  /// The channel of the scan's current listen-only pass: its events reach no subscriber. While
  /// the scan opens that channel (holding the bus's gate) `scanPassOpening` stands in for it.
  std::shared_ptr<CANCore::CANChannel> scanChannel;
  bool scanPassOpening = false;

  /// Cancels the reconnect task; clears it, `lastError` and `linkLostAt`.
  void cancelReconnect();
  /// A fresh analyser for `mode`; no latched hint.
  void resetHealth(CANCore::CANMode mode);
  /// Clears what belongs to one opening; the whole-life counters stay.
  void clearTraffic();
  void noteFrame(const CANCore::CANFrame& frame, std::uint64_t atNanos);
  void noteError(CANCore::CANStatusEvent::ErrorKind kind, std::uint64_t atNanos);
  void noteState(CANCore::CANBusState state, std::uint64_t atNanos);
  /// Calls `visit(Subscription&)` for each started subscription, other than the sender's unless it
  /// asked for its own sends, whose filters pass the frame. `visit` must not change the bus's
  /// subscriptions.
  template <class Visit>
  void forEachEchoRecipient(std::uint64_t senderID, const CANCore::CANFrame& frame, Visit&& visit) const {
    for (const auto& [id, subscription] : subscriptions) {
      if (!subscription->started) continue;
      if (subscription->endpoint->id() == senderID && !subscription->echoesOwnSends) continue;
      if (!subscription->filter.passes(frame)) continue;
      visit(*subscription);
    }
  }
  /// Whether any subscription has started the bus.
  bool hasStartedSubscriber() const;
};

using SharedBusPtr = std::shared_ptr<SharedBus>;

}  // namespace PellixBroker
