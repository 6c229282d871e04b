#pragma once
// The client side of one connection to the broker's Unix-domain socket.
//
// One read thread ("pellix.client") decodes the broker's messages and hands each to a waiting
// request or to a callback; every callback runs on that thread. Requests of one kind are
// answered in the order they were sent, and every request is answered at the latest when the
// connection ends. Outgoing messages are written whole on the caller's thread. A connection is
// connected once; after close() it never sends again. The read thread holds the connection
// only while it handles what it read, so dropping the last reference closes the connection.
//
// The blocking requests must not be made from a callback (they would wait for the very thread
// that runs it): there they throw std::logic_error at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PellixClient/CallbackSlot.h"
#include "PellixClient/PendingRequests.h"
#include "CANCore/CANBitTiming.h"
#include "CANCore/CANBitrate.h"
#include "CANCore/CANChannelStats.h"
#include "CANCore/CANDevice.h"
#include "CANCore/CANError.h"
#include "CANCore/CANFrame.h"
#include "PellixClient/PellixSession.h"
#include "PellixProtocol/Message.h"
#include "PellixProtocol/Payloads.h"
#include "PellixProtocol/ProtocolVersion.h"

namespace PellixClient {

class PellixClientConnection : public std::enable_shared_from_this<PellixClientConnection> {
 public:
  using EventCallback = std::function<void(const CANCore::CANEvent&)>;
  using BusModeCallback = std::function<void(CANCore::CANMode, const std::optional<CANCore::CANBitrate>&,
                                             const std::optional<CANCore::CANBitTiming>&)>;
  using TransmitterCallback = std::function<void(const PellixProtocol::PellixTransmitter&)>;
  using DeviceEventCallback = std::function<void(const CANCore::CANDeviceEvent&)>;
  using ErrorCallback = std::function<void(const CANCore::CANError&)>;
  using CloseCallback = std::function<void()>;

  /// How long the hello may go unanswered before connect() gives up with `timedOut`.
  static constexpr std::chrono::milliseconds defaultHandshakeTimeout{5000};
  /// After starting the application: this many attempts, this far apart.
  static constexpr int launchAttempts = 50;
  static constexpr std::chrono::milliseconds launchRetryInterval{100};

  /// A new, unconnected connection; clientName is the process name.
  static std::shared_ptr<PellixClientConnection> make();
  ~PellixClientConnection();

  PellixClientConnection(const PellixClientConnection&) = delete;
  PellixClientConnection& operator=(const PellixClientConnection&) = delete;

  // Callbacks may be set or replaced at any time, from any thread; they run on the read thread.
  void setOnEvent(EventCallback callback);
  void setOnBusMode(BusModeCallback callback);
  void setOnTransmitter(TransmitterCallback callback);
  void setOnDeviceEvent(DeviceEventCallback callback);
  void setOnError(ErrorCallback callback);
  void setOnClose(CloseCallback callback);

  std::string clientName() const;
  /// The name sent in the hello (before connect()).
  void setClientName(std::string name);
  void setHandshakeTimeout(std::chrono::milliseconds timeout);

  /// Connects to the broker at `path` (starting the application when nobody answers and
  /// `autoLaunch` allows it) and performs the version handshake. Throws CANCore::CANException:
  /// deviceNotFound (no broker, path too long, nothing came up after a launch), notSupported
  /// (application not installed; another major protocol version), permissionDenied, openFailed,
  /// timedOut (no hello answer in time), disconnected (connection ended during the handshake, or
  /// this connection was closed before or while connecting), or the broker's own refusal.
  void connect(const std::string& path, bool autoLaunch);

  /// Frames and writes one message; dropped silently when not connected or closed. Throws
  /// CANCore::CANException(protocolError) when the message cannot be encoded (nothing is sent).
  void send(const PellixProtocol::PellixMessage& message);

  /// Idempotent; ends the connection (the read thread then answers every waiting request).
  void close();
  /// close(), then waits until the read thread has ended (from the read thread itself: does not
  /// wait). Afterwards no thread and no descriptor of this connection remain.
  void closeAndWait();

  /// openChannel + start; throws the broker's refusal or `disconnected`.
  void startChannel(std::uint64_t handle, bool echoesOwnSends);
  std::optional<CANCore::CANChannelStats> statistics();
  /// An administration request: true on ok, false on a refusal or when the connection ends.
  bool command(const PellixProtocol::PellixMessage& message);
  std::vector<std::string> listVirtualBuses();
  std::vector<PellixProtocol::RemoteBusSummary> listRemoteBuses();
  std::vector<PellixProtocol::BusStatus> listBusStatus();
  std::vector<PellixProtocol::BusHealthEntry> listBusHealth();

  /// Like the requests above, but also tells whether the answer came from the broker (true) or
  /// from the end of the connection (false).
  std::optional<bool> commandOutcome(const PellixProtocol::PellixMessage& message);
  std::optional<std::vector<std::string>> listVirtualBusesOutcome();
  std::optional<std::vector<PellixProtocol::RemoteBusSummary>> listRemoteBusesOutcome();
  std::optional<std::vector<PellixProtocol::BusStatus>> listBusStatusOutcome();
  std::optional<std::vector<PellixProtocol::BusHealthEntry>> listBusHealthOutcome();

  PellixSession session() const;
  std::optional<PellixProtocol::ProtocolVersion> brokerVersion() const;
  std::optional<std::uint32_t> transmitterID() const;
  bool isConnected() const;
  bool isClosed() const;
  /// Whether the calling thread is this connection's read thread.
  bool onReadThread() const;

 private:
  struct Private {};

 public:
  explicit PellixClientConnection(Private);

 private:
  using StartResult = std::optional<CANCore::CANError>;  // empty: success

  enum class Attempt { connected, nobody };
  static int tryConnect(const std::string& path);  // >= 0 descriptor, -1 nobody listens; throws
  void begin(int fd);
  void handshake();
  static void readLoop(const std::weak_ptr<PellixClientConnection>& weak, int fd);
  void route(PellixProtocol::PellixMessage&& message);
  void finish();
  void writeAll(const std::vector<std::uint8_t>& bytes);
  void releaseDescriptor();
  void requireNotOnReadThread(const char* request) const;
  bool sleepUnlessClosed(std::chrono::milliseconds duration);
  template <class T>
  std::optional<T> request(PendingRequests<std::optional<T>>& queue, const PellixProtocol::PellixMessage& m);

  CallbackSlot<EventCallback> onEvent_;
  CallbackSlot<BusModeCallback> onBusMode_;
  CallbackSlot<TransmitterCallback> onTransmitter_;
  CallbackSlot<DeviceEventCallback> onDeviceEvent_;
  CallbackSlot<ErrorCallback> onError_;
  CallbackSlot<CloseCallback> onClose_;

  mutable std::mutex lock_;
  std::condition_variable closedCondition_;
  std::mutex writeLock_;
  std::string clientName_;
  std::chrono::milliseconds handshakeTimeout_ = defaultHandshakeTimeout;
  int fd_ = -1;            // for new writers; -1 once closed
  int socket_ = -1;        // the descriptor until it is closed
  int users_ = 0;          // read thread + writers + a closing call holding the descriptor
  bool connected_ = false;
  bool began_ = false;
  bool closed_ = false;
  bool closeRequested_ = false;
  bool fdClosed_ = false;
  bool ended_ = false;     // finish() has taken the waiters; new requests are answered at once
  std::thread readThread_;
  std::thread::id readThreadID_;

  // Each waits for its own answer kind; the hello and a start fail with `disconnected`, the
  // others with nothing, when the connection ends.
  PendingRequests<StartResult> pendingHello_{CANCore::CANError::disconnected()};
  PendingRequests<StartResult> pendingStart_{CANCore::CANError::disconnected()};
  PendingRequests<std::optional<bool>> pendingAck_;
  PendingRequests<std::optional<std::vector<std::string>>> pendingList_;
  PendingRequests<std::optional<std::vector<PellixProtocol::RemoteBusSummary>>> pendingRemoteList_;
  PendingRequests<std::optional<std::vector<PellixProtocol::BusStatus>>> pendingStatusList_;
  PendingRequests<std::optional<std::vector<PellixProtocol::BusHealthEntry>>> pendingHealthList_;
  PendingRequests<std::optional<std::optional<CANCore::CANChannelStats>>> pendingStats_;

  PellixSession session_;
  std::optional<PellixProtocol::ProtocolVersion> brokerVersion_;
  std::optional<std::uint32_t> transmitterID_;
};

}  // namespace PellixClient
