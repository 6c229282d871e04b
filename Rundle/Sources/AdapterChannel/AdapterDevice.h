#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CANCore/CANChannel.h"
#include "CANCore/CANChannelStats.h"
#include "CANCore/CANFilter.h"
#include "CANCore/Uptime.h"

namespace Concurrency {
template <class T>
class AsyncStream;
}

namespace AdapterChannel {

using Bytes = std::vector<std::uint8_t>;

/// The line the receive loop writes for one buffer when the driver's debug variable is set:
/// "RX[<count>] <bytes as %02X separated by blanks>\n" ("RX[0] \n" for an empty buffer).
std::string debugDumpLine(std::span<const std::uint8_t> bytes);

/// The candidates a driver has a setting for (`hasSetting(rate)` gives one, or nothing), in order.
template <typename HasSetting>
std::vector<CANCore::CANBitrate> ratesWithSetting(const std::vector<CANCore::CANBitrate>& candidates,
                                                  HasSetting hasSetting) {
  std::vector<CANCore::CANBitrate> supported;
  for (const auto& rate : candidates) {
    if (hasSetting(rate)) supported.push_back(rate);
  }
  return supported;
}

/// Hooks a test (or a host) may replace.
struct AdapterEnvironment {
  /// The host's uptime in nanoseconds (meter and statistics time base).
  CANCore::NanosSource now = CANCore::uptimeNanos;
  /// Where the debug dump goes; standard error by default.
  std::function<void(std::string_view line)> debugSink;
  /// The receive loop's pause before it reads again after a read error; a stop request ends it
  /// early. By default it waits on the steady clock.
  std::function<void(std::chrono::milliseconds delay, std::stop_token stop)> readPause;
};

/// What one driver sets in the shared skeleton.
struct AdapterTraits {
  /// The reason of the refusal of a send with the loopback option; empty: the driver honours it.
  std::string loopbackRefusal;
  /// The environment variable that turns the receive dump on (any value, also empty); empty: none.
  std::string debugVariable;
  /// The receive thread's name (at most 15 characters).
  std::string threadName = "pellix.adapter";
  /// A second close does nothing (gs_usb, PCAN-USB, Korlan); otherwise it runs again.
  bool guardedClose = true;
  /// setFilters on a started device also reprograms the adapter (`programFilters`), one at a time
  /// with start, stop and close (Korlan); otherwise it only replaces the software filter list.
  bool programsFiltersWhileStarted = false;
};

/// The receive side of one start: reads one buffer (a stop request ends the wait with
/// Platform::OperationCancelled) and a fresh decoder for this start.
struct ReadLoopParts {
  std::function<Bytes(std::stop_token)> read;
  std::function<std::vector<CANCore::CANEvent>(std::span<const std::uint8_t>)> decode;
};

/// The skeleton every adapter device shares: the event stream (newest 1024), the meter (1 s,
/// worst-case stuffing), the filter box, start/stop/close discipline, the send path and the receive
/// loop on its own thread.
///
/// Thread-safety: start, stop and close run one at a time (a lifecycle lock); close first raises a
/// flag that a start in progress notices before its next command (`checkNotClosing`), so close
/// never waits longer than one transfer. Send, setFilters, statistics and bitTiming never take the
/// lifecycle lock; small state sits under a separate lock held only briefly, never across a
/// transport call.
class AdapterDevice : public CANCore::CANChannel {
 public:
  using CANChannel::send;
  using CANChannel::start;

  static constexpr std::size_t eventBufferLimit = 1024;

  ~AdapterDevice() override;

  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> events() override;
  void start(const CANCore::CANBitrate& bitrate, CANCore::CANMode mode) override;
  void stop() override;
  void send(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) override;
  void setFilters(std::vector<CANCore::CANFilter> filters) override;
  std::optional<CANCore::CANBitTiming> bitTiming() override;
  std::optional<CANCore::CANChannelStats> statistics() override;
  void close() override;

  /// The rate of the last successful start (stop and close keep it).
  std::optional<CANCore::CANBitrate> bitrate() const;
  bool isStarted() const;
  bool isClosed() const;

 protected:
  AdapterDevice(AdapterTraits traits, AdapterEnvironment environment);

  /// What a successful driver start hands back to the skeleton.
  struct StartResult {
    std::optional<CANCore::CANBitTiming> bitTiming;
    std::vector<std::string> notices;  ///< yielded in this order before any received event
  };

  // Driver hooks.
  /// Validates and sends the configuration commands; the first failure throws and the device
  /// stays stopped. Call `checkNotClosing()` before each command.
  virtual StartResult startDevice(const CANCore::CANBitrate& bitrate, CANCore::CANMode mode) = 0;
  /// The receive side of the start that just succeeded (a fresh decoder each time).
  virtual ReadLoopParts makeReadLoop() = 0;
  /// The driver's last start command, sent once the receive loop runs (so it reads what the
  /// adapter sends as the bus goes on). A throw undoes the start as stop does (the quiesce command
  /// included) and is rethrown. Nothing by default.
  virtual void finishStart() {}
  /// Clears the driver's per-start state (stop and close).
  virtual void resetStartState() {}
  /// Takes the controller off the bus; must not throw (errors are swallowed).
  virtual void quiesce() noexcept = 0;
  /// Encodes and writes one frame; throws the encoder's or the transport's error.
  virtual void writeFrame(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) = 0;
  /// Closes the transport; must not throw.
  virtual void closeTransport() noexcept = 0;
  /// Programs the adapter's filter from the filter box on a started device (only with
  /// `programsFiltersWhileStarted`); must not throw.
  virtual void programFilters() noexcept {}

  /// Throws CANError::disconnected when close has begun (a start in progress gives up).
  void checkNotClosing() const;
  /// Closes the device unless it already is; the concrete device's destructor calls it.
  void closeOnDestruction() noexcept;

  CANCore::CANFilterBox& filterBox() noexcept { return *filterBox_; }
  CANCore::CANStatsMeter& statsMeter() noexcept { return *meter_; }
  std::uint64_t now() const { return environment_.now(); }

 private:
  void yieldNotice(std::string text);
  void startReadLoop();
  void stopReadLoop();

  const AdapterTraits traits_;
  const AdapterEnvironment environment_;
  const std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> events_;
  const std::shared_ptr<CANCore::CANFilterBox> filterBox_;
  const std::shared_ptr<CANCore::CANStatsMeter> meter_;

  std::mutex lifecycle_;  // start, stop, close one at a time; guards readLoop_
  std::atomic<bool> closing_{false};
  std::jthread readLoop_;

  mutable std::mutex stateLock_;  // brief: the fields below
  bool started_ = false;
  bool closed_ = false;
  std::optional<CANCore::CANBitrate> bitrate_;
  std::optional<CANCore::CANBitTiming> bitTiming_;
};

}  // namespace AdapterChannel
