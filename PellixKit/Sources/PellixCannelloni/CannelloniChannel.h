#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "CANCore/CANChannel.h"
#include "PellixCannelloni/CannelloniConfig.h"
#include "PellixCannelloni/CannelloniLinkLoss.h"

namespace PellixCannelloni {

/// The channel of one remote bus: a CAN interface of another computer reached with the
/// cannelloni protocol over UDP or TCP. Thread-safe and blocking like every `CANChannel`; its
/// network work runs on the shared runtime. It never reconnects: once its event stream has ended
/// by itself (`linkLoss()` tells why), getting the bus back takes a new channel.
class CannelloniChannel final : public CANCore::CANChannel, public LinkLossReporting {
 public:
  static constexpr double defaultConnectTimeout = 30.0;
  /// The 12 bytes both sides of a TCP link send first.
  static constexpr std::string_view connectMagic = "CANNELLONIv1";
  /// Frames queued for transmission before a sender waits.
  static constexpr std::size_t transmitQueueLimit = 256;
  /// Events kept when the reader falls behind (the newest ones).
  static constexpr std::size_t eventBufferLimit = 1024;
  /// How long close waits for the network to let go of the connection.
  static constexpr double closeTimeout = 2.0;

  /// `interfaceUnavailable` with the local-network-denied sentence. Nothing on Linux produces
  /// it; it exists so that callers can compare against it.
  static const CANCore::CANError& localNetworkDenied();

  /// Observation points for tests and diagnostics; every member may be empty.
  struct Hooks {
    /// Runs on the network side before each transmit batch is taken off the queue.
    std::function<void()> beforeBatch;
    /// A batch was handed to the network: frames, bytes, the UDP sequence number (absent for TCP).
    std::function<void(std::size_t frames, std::size_t bytes, std::optional<std::uint8_t> sequence)> batchSent;
  };

  /// An unconnected channel; no network work happens until `start`.
  explicit CannelloniChannel(CannelloniConfig config, double connectTimeout = defaultConnectTimeout);
  CannelloniChannel(CannelloniConfig config, double connectTimeout, Hooks hooks);
  ~CannelloniChannel() override;

  using CANChannel::send;
  using CANChannel::start;

  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> events() override;
  /// Connects within the connect time-out (TCP: with the handshake; UDP: bound to the local port
  /// and connected to the peer). The bit rate is not used. On a connected channel it only turns
  /// delivery back on. Throws CANException.
  void start(const CANCore::CANBitrate& bitrate, CANCore::CANMode mode) override;
  /// Stops delivery and refuses further sends as listen-only; the link stays up.
  void stop() override;
  /// Queues one frame; waits while 256 frames are queued. Throws CANException.
  void send(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) override;
  void setFilters(std::vector<CANCore::CANFilter> filters) override;
  std::optional<CANCore::CANChannelStats> statistics() override;
  /// Closes for good; returns after at most `closeTimeout`. Never throws.
  void close() override;

  std::optional<CannelloniLinkLoss> linkLoss() const override;

  const CannelloniConfig& config() const noexcept;

  /// The text of a network error: the C library's message for a system error, "DNS lookup
  /// failed (error <n>)" for a name-resolution error, else the error's own message.
  static std::string describe(const std::error_code& error);
  /// A network error as the channel reports it: `interfaceUnavailable(describe(error))`.
  static CANCore::CANError mapped(const std::error_code& error);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace PellixCannelloni
