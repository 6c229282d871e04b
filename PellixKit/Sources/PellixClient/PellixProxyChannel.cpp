/*
 * Presents one broker connection as a channel with an event stream, change callbacks and queries.
 * The constructor hooks handlers into the connection, and from then on the read thread pushes
 * events into the feed, records transmitters and updates the announced bus mode. Program threads
 * read the stream, send messages through the connection and query the same state, so what both
 * sides touch is guarded by a lock or is atomic. start() connects before it opens the bus; close()
 * announces itself, waits for the read thread and then ends the stream.
 */
#include "PellixClient/PellixProxyChannel.h"

#include <atomic>
#include <limits>

#include "CANCore/CANEventLossReporter.h"
#include "PellixClient/CallbackSlot.h"
#include "PellixProtocol/PellixConstants.h"
#include "PellixProtocol/RecentTransmitters.h"

namespace PellixClient {

using PellixProtocol::PellixMessage;

namespace {

// The producing end of a channel's event stream, fed by the connection's read thread alone. What
// the stream drops while the program falls behind is a receive overrun: reported in the stream
// and counted.
struct EventFeed {
  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> stream =
      Concurrency::AsyncStream<CANCore::CANEvent>::make(Concurrency::Buffering::newest,
                                                        PellixProxyChannel::eventBufferLimit);
  CANCore::CANEventLossReporter losses;   // read thread only
  std::atomic<std::uint64_t> dropped{0};  // losses.dropped(), for any thread

  void yield(const CANCore::CANEvent& event) {
    losses.yield(*stream, event);
    // Only the read thread writes this copy, so a plain store suffices. Relaxed order is enough
    // because the number stands alone and publishes no other data.
    dropped.store(losses.dropped(), std::memory_order_relaxed);
  }
};

// The transmitters heard from most recently, at most `transmitterLimit`. The broker introduces a
// transmitter again whenever this table may have lost it, so short-lived senders leave nothing
// behind, while one that sends again is named. Fed by the connection's read thread; `lock` is the
// channel's transmitters lock, taken alone and never across a callback.
struct NamedTransmitters {
  mutable std::mutex lock;
  PellixProtocol::RecentTransmitters<PellixProtocol::PellixTransmitter> recent{PellixProxyChannel::transmitterLimit};

  void introduced(const PellixProtocol::PellixTransmitter& transmitter) {
    std::lock_guard guard(lock);
    recent.introduced(transmitter);
  }

  void heardFrom(std::uint32_t id) {
    std::lock_guard guard(lock);
    recent.heardFrom(id);
  }

  // Returns a copy, because the pointer from the table is only good while the lock is held: the
  // read thread may replace the entry right afterwards.
  std::optional<PellixProtocol::PellixTransmitter> find(std::uint32_t id) const {
    std::lock_guard guard(lock);
    const auto* transmitter = recent.find(id);
    if (!transmitter) return std::nullopt;
    return *transmitter;
  }
};

}  // namespace

// Shared between the channel and, through weak pointers, the connection's handlers.
struct PellixProxyChannel::State {
  std::shared_ptr<EventFeed> feed = std::make_shared<EventFeed>();
  // Initialised from `feed`, so it must stay declared after it.
  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> stream = feed->stream;

  CallbackSlot<ErrorCallback> onError;
  CallbackSlot<ModeCallback> onModeChange;
  CallbackSlot<BitrateCallback> onBitrateChange;
  CallbackSlot<BitTimingCallback> onBitTimingChange;

  mutable std::mutex modeLock;
  CANCore::CANMode mode = CANCore::CANMode::normal;
  std::optional<CANCore::CANBitrate> bitrate;
  std::optional<CANCore::CANBitTiming> bitTiming;
  // False until the first announcement, which is therefore reported in full even when it equals
  // the defaults, such as normal mode with no bit rate.
  bool hasBusMode = false;

  std::shared_ptr<NamedTransmitters> transmitters = std::make_shared<NamedTransmitters>();

  // Compares and stores all three values under the lock, then notifies outside it. A callback may
  // therefore call mode() or bitrate() without deadlocking, and it already sees the complete new
  // set. If only the bit rate differs from the last announcement, only the bit rate callback runs.
  void busModeChanged(CANCore::CANMode newMode, const std::optional<CANCore::CANBitrate>& newBitrate,
                      const std::optional<CANCore::CANBitTiming>& newTiming) {
    bool modeChanged, bitrateChanged, timingChanged;
    {
      std::lock_guard guard(modeLock);
      modeChanged = !hasBusMode || newMode != mode;
      bitrateChanged = !hasBusMode || newBitrate != bitrate;
      timingChanged = !hasBusMode || newTiming != bitTiming;
      hasBusMode = true;
      mode = newMode;
      bitrate = newBitrate;
      bitTiming = newTiming;
    }
    if (modeChanged)
      if (auto cb = onModeChange.get()) (*cb)(newMode);
    if (bitrateChanged)
      if (auto cb = onBitrateChange.get()) (*cb)(newBitrate);
    if (timingChanged)
      if (auto cb = onBitTimingChange.get()) (*cb)(newTiming);
  }
};

// Installs the connection's handlers before anything can connect, so no early message finds them
// missing.
PellixProxyChannel::PellixProxyChannel(CANCore::CANDeviceInfo info, std::string path, bool autoLaunch,
                                       bool echoesOwnSends)
    : info_(std::move(info)),
      path_(std::move(path)),
      autoLaunch_(autoLaunch),
      echoesOwnSends_(echoesOwnSends),
      state_(std::make_shared<State>()),
      connection_(PellixClientConnection::make()) {
  auto stream = state_->stream;
  // Weak, so the handlers do not keep the state and the program's callbacks in it alive; once the
  // state is gone they do nothing.
  std::weak_ptr<State> weak = state_;
  // Holds the feed and the transmitter table directly, which saves locking a weak pointer for each
  // event.
  connection_->setOnEvent([feed = state_->feed, transmitters = state_->transmitters](const CANCore::CANEvent& event) {
    // The sender is refreshed before the event is queued, so a reader that takes the frame and
    // looks up its transmitter finds the table already updated. Status events and frames without
    // an identifier skip this.
    if (const auto* frame = std::get_if<CANCore::CANFrame>(&event); frame && frame->transmitterID)
      transmitters->heardFrom(*frame->transmitterID);
    feed->yield(event);
  });
  // Lets a reader blocked on the stream finish when the broker ends the connection.
  connection_->setOnClose([stream] { stream->finish(); });
  connection_->setOnError([weak](const CANCore::CANError& error) {
    if (auto state = weak.lock())
      if (auto cb = state->onError.get()) (*cb)(error);
  });
  connection_->setOnTransmitter([weak](const PellixProtocol::PellixTransmitter& transmitter) {
    if (auto state = weak.lock()) state->transmitters->introduced(transmitter);
  });
  connection_->setOnBusMode([weak](CANCore::CANMode mode, const std::optional<CANCore::CANBitrate>& bitrate,
                                   const std::optional<CANCore::CANBitTiming>& timing) {
    if (auto state = weak.lock()) state->busModeChanged(mode, bitrate, timing);
  });
}

PellixProxyChannel::~PellixProxyChannel() { close(); }

std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> PellixProxyChannel::events() const {
  return state_->stream;
}

void PellixProxyChannel::setOnError(ErrorCallback callback) { state_->onError.set(std::move(callback)); }
void PellixProxyChannel::setOnModeChange(ModeCallback callback) { state_->onModeChange.set(std::move(callback)); }
void PellixProxyChannel::setOnBitrateChange(BitrateCallback callback) { state_->onBitrateChange.set(std::move(callback)); }
void PellixProxyChannel::setOnBitTimingChange(BitTimingCallback callback) { state_->onBitTimingChange.set(std::move(callback)); }

// If connect() throws, startChannel() is not reached and the exception goes to the caller.
void PellixProxyChannel::start() {
  connection_->connect(path_, autoLaunch_);
  connection_->startChannel(info_.handle, echoesOwnSends_);
}

void PellixProxyChannel::stop() { connection_->send(PellixMessage::Stop{}); }

void PellixProxyChannel::send(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) {
  connection_->send(PellixMessage::Send{frame, options});
}

void PellixProxyChannel::setFilters(std::vector<CANCore::CANFilter> filters) {
  connection_->send(PellixMessage::SetFilters{std::move(filters)});
}

// Sends the same message as setFilters(), with an empty list.
void PellixProxyChannel::clearFilters() { setFilters({}); }

std::optional<CANCore::CANChannelStats> PellixProxyChannel::statistics() {
  auto stats = connection_->statistics();
  // The broker counts what its bus lost; what this program's stream lost counts as well.
  // The broker's figure is data from a peer: the sum stops at the largest value.
  if (stats) {
    const std::uint64_t lost = state_->feed->dropped.load(std::memory_order_relaxed);
    // Comparing with the remaining room avoids an overflowing addition. With 10 overruns from the
    // broker and 3 lost here the result is 13; with a broker figure 2 below the maximum and 5
    // lost, 5 exceeds the room of 2 and the result is the maximum.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - stats->overruns;
    stats->overruns = lost > room ? std::numeric_limits<std::uint64_t>::max() : stats->overruns + lost;
  }
  return stats;
}

// Costs a full statistics request, so it blocks just as statistics() does.
std::optional<CANCore::CANBusLoad> PellixProxyChannel::busLoad() {
  auto stats = statistics();
  if (!stats) return std::nullopt;
  return stats->busLoad;
}

// Reads normal until the broker has announced a mode. The three getters lock separately, so values
// from two calls may belong to different announcements.
CANCore::CANMode PellixProxyChannel::mode() const {
  std::lock_guard guard(state_->modeLock);
  return state_->mode;
}
std::optional<CANCore::CANBitrate> PellixProxyChannel::bitrate() const {
  std::lock_guard guard(state_->modeLock);
  return state_->bitrate;
}
std::optional<CANCore::CANBitTiming> PellixProxyChannel::bitTiming() const {
  std::lock_guard guard(state_->modeLock);
  return state_->bitTiming;
}

std::optional<PellixProtocol::PellixTransmitter> PellixProxyChannel::transmitter(const CANCore::CANFrame& frame) const {
  if (!frame.transmitterID) return std::nullopt;
  return transmitter(*frame.transmitterID);
}

std::optional<PellixProtocol::PellixTransmitter> PellixProxyChannel::transmitter(std::uint32_t id) const {
  return state_->transmitters->find(id);
}

std::optional<std::uint32_t> PellixProxyChannel::ownTransmitterID() const { return connection_->transmitterID(); }

// A broker version that is not known counts as too old, so the feature queries below answer false
// until the handshake has supplied one.
bool PellixProxyChannel::brokerAtLeast(PellixProtocol::ProtocolVersion version) const {
  const auto broker = connection_->brokerVersion();
  return broker && *broker >= version;
}

bool PellixProxyChannel::reportsTransmitters() const {
  return brokerAtLeast(PellixProtocol::PellixConstants::transmitterVersion);
}
bool PellixProxyChannel::reportsBitrate() const { return brokerAtLeast(PellixProtocol::PellixConstants::busBitrateVersion); }
// Needs both sides: the program must have asked for echoes at construction, and the broker must be
// new enough to send them.
bool PellixProxyChannel::echoesOwnTransmissions() const {
  return echoesOwnSends_ && brokerAtLeast(PellixProtocol::PellixConstants::ownSendEchoVersion);
}

PellixSession PellixProxyChannel::session() const { return connection_->session(); }

// The Close message has to go first, because a closed connection drops whatever is sent.
void PellixProxyChannel::close() {
  try {
    connection_->send(PellixMessage::Close{});
  } catch (const CANCore::CANException&) {
  }
  connection_->closeAndWait();
  // Ends the stream without relying on the connection's close callback, for instance when the
  // channel was never started. It may be the second finish() on the same stream.
  state_->stream->finish();
}

// Opens no connection yet; connection errors and the broker's refusal show up in start().
std::unique_ptr<PellixProxyChannel> openChannel(const CANCore::CANDeviceInfo& info, const std::string& path,
                                                bool autoLaunch, bool echoesOwnSends) {
  return std::make_unique<PellixProxyChannel>(info, path, autoLaunch, echoesOwnSends);
}

}  // namespace PellixClient
