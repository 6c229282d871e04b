#pragma once
// One broker bus opened by a client program: its frames and status events as a stream,
// transmission, filters, statistics, and the mode, bit rate and bit timing the broker announces.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CANCore/CANBitTiming.h"
#include "CANCore/CANBitrate.h"
#include "CANCore/CANChannelStats.h"
#include "CANCore/CANDevice.h"
#include "CANCore/CANError.h"
#include "CANCore/CANFilter.h"
#include "CANCore/CANFrame.h"
#include "Concurrency/AsyncStream.h"
#include "PellixClient/PellixClientConnection.h"
#include "PellixClient/PellixSession.h"
#include "PellixProtocol/Payloads.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixClient {

/// Use: openChannel(...), set the callbacks you want, start(), read events() (blocking with
/// next() or in a coroutine with nextAsync()) while calling send/setFilters/statistics, then
/// close() (the destructor closes too). The stream keeps the newest 1024 undelivered events and
/// ends when the channel is closed or the broker ends the connection (for instance when the bus
/// goes away). Events it drops while the program falls behind are receive overruns, as on an
/// adapter: the stream carries a status event with `receiveOverrun` after a loss, and
/// statistics() counts each lost event in `overruns`. Callbacks may be set at any time; they run on the connection's read thread
/// ("pellix.client") and must not call start() or statistics().
class PellixProxyChannel {
 public:
  using ErrorCallback = std::function<void(const CANCore::CANError&)>;
  using ModeCallback = std::function<void(CANCore::CANMode)>;
  using BitrateCallback = std::function<void(const std::optional<CANCore::CANBitrate>&)>;
  using BitTimingCallback = std::function<void(const std::optional<CANCore::CANBitTiming>&)>;

  static constexpr std::size_t eventBufferLimit = 1024;
  /// How many transmitters are remembered: the ones heard from most recently, by an
  /// introduction or by a frame they sent.
  static constexpr std::size_t transmitterLimit = PellixProtocol::PellixConstants::clientTransmitterLimit;

  PellixProxyChannel(CANCore::CANDeviceInfo info, std::string path, bool autoLaunch, bool echoesOwnSends);
  ~PellixProxyChannel();
  PellixProxyChannel(const PellixProxyChannel&) = delete;
  PellixProxyChannel& operator=(const PellixProxyChannel&) = delete;

  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> events() const;
  const CANCore::CANDeviceInfo& info() const noexcept { return info_; }

  /// The broker's refusals and errors that no request claims (refused sends, filters, stop; a
  /// bus that disappears).
  void setOnError(ErrorCallback callback);
  void setOnModeChange(ModeCallback callback);
  void setOnBitrateChange(BitrateCallback callback);
  void setOnBitTimingChange(BitTimingCallback callback);

  /// Connects (launch and handshake) and starts the bus; blocks until the broker answers.
  /// Throws CANCore::CANException. Called once.
  void start();
  /// These return at once; a refusal arrives through the error callback. Throws
  /// CANCore::CANException(protocolError) only for a value the wire cannot carry.
  void stop();
  void send(const CANCore::CANFrame& frame, CANCore::CANSendOptions options = {});
  void setFilters(std::vector<CANCore::CANFilter> filters);
  void clearFilters();

  /// Asks the broker; nothing when it has none or the connection ends.
  std::optional<CANCore::CANChannelStats> statistics();
  std::optional<CANCore::CANBusLoad> busLoad();

  CANCore::CANMode mode() const;
  std::optional<CANCore::CANBitrate> bitrate() const;
  std::optional<CANCore::CANBitTiming> bitTiming() const;

  /// Who sent a frame, or the transmitter with that identifier: known while it is among the
  /// `transmitterLimit` transmitters heard from most recently.
  std::optional<PellixProtocol::PellixTransmitter> transmitter(const CANCore::CANFrame& frame) const;
  std::optional<PellixProtocol::PellixTransmitter> transmitter(std::uint32_t id) const;
  std::optional<std::uint32_t> ownTransmitterID() const;

  bool reportsTransmitters() const;
  bool reportsBitrate() const;
  bool echoesOwnTransmissions() const;
  PellixSession session() const;

  /// Tells the broker, closes the connection (waiting for its thread) and ends the stream.
  void close();

 private:
  struct State;
  bool brokerAtLeast(PellixProtocol::ProtocolVersion version) const;

  const CANCore::CANDeviceInfo info_;
  const std::string path_;
  const bool autoLaunch_;
  const bool echoesOwnSends_;
  std::shared_ptr<State> state_;
  std::shared_ptr<PellixClientConnection> connection_;
};

/// A new, unconnected channel for a bus the device monitor reported.
std::unique_ptr<PellixProxyChannel> openChannel(const CANCore::CANDeviceInfo& info, const std::string& path,
                                                bool autoLaunch = true, bool echoesOwnSends = false);

}  // namespace PellixClient
