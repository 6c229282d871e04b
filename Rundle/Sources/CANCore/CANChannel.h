#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "CANCore/CANBitTiming.h"
#include "CANCore/CANBitrate.h"
#include "CANCore/CANChannelCapabilities.h"
#include "CANCore/CANChannelStats.h"
#include "CANCore/CANDevice.h"
#include "CANCore/CANError.h"
#include "CANCore/CANFilter.h"
#include "CANCore/CANFrame.h"
#include "Concurrency/AsyncStream.h"

namespace CANCore {

/// An open bus. Thread-safe: every call may block the calling thread, and `close()` may run
/// concurrently with any other call. Failures are thrown as `CANException`.
///
/// The base class cannot close on destruction (no virtual calls from a destructor): every
/// concrete channel's destructor closes a channel that was not closed.
///
/// A class that overrides `start` or `send` hides the conveniences of the same name; add
/// `using CANChannel::start; using CANChannel::send;` to keep them.
class CANChannel {
 public:
  virtual ~CANChannel();

  /// Read without waiting for the channel. Default: rate configurable, classic only, modes
  /// {normal}, no filtering, no statistics.
  virtual CANChannelCapabilities capabilities() const;
  /// The channel's events; finished when the channel closes or its device goes away.
  virtual std::shared_ptr<Concurrency::AsyncStream<CANEvent>> events() = 0;
  /// Goes on the bus.
  virtual void start(const CANBitrate& bitrate, CANMode mode) = 0;
  /// Leaves the bus; the channel stays open.
  virtual void stop() = 0;
  virtual void send(const CANFrame& frame, CANSendOptions options) = 0;
  /// Replaces the filter list. Default: throws notSupported("acceptance filtering").
  virtual void setFilters(std::vector<CANFilter> filters);
  /// The timing the channel runs with. Default: absent.
  virtual std::optional<CANBitTiming> bitTiming();
  /// The candidates the device can run. Default: the candidates unchanged. Never throws.
  virtual std::vector<CANBitrate> supportedRates(const std::vector<CANBitrate>& candidates);
  /// Default: absent. Never throws.
  virtual std::optional<CANChannelStats> statistics();
  /// Releases the device and finishes `events()`. Never throws.
  virtual void close() = 0;

  // Conveniences.
  void start(const CANBitrate& bitrate) { start(bitrate, CANMode::normal); }
  void send(const CANFrame& frame) { send(frame, CANSendOptions{}); }
  void clearFilters() { setFilters({}); }
  std::vector<CANBitrate> supportedStandardRates() { return supportedRates(CANBitrate::standardRates()); }
  std::optional<CANBusLoad> busLoad();

 protected:
  CANChannel() = default;
  CANChannel(const CANChannel&) = delete;
  CANChannel& operator=(const CANChannel&) = delete;
};

/// Reports devices arriving and leaving.
class CANMonitor {
 public:
  virtual ~CANMonitor();

  virtual std::shared_ptr<Concurrency::AsyncStream<CANDeviceEvent>> events() = 0;
  /// Begins watching; devices already attached are reported as arrivals.
  virtual void start() = 0;
  /// Stops watching and finishes the stream; no restart.
  virtual void stop() = 0;

 protected:
  CANMonitor() = default;
  CANMonitor(const CANMonitor&) = delete;
  CANMonitor& operator=(const CANMonitor&) = delete;
};

}  // namespace CANCore
