#pragma once
// A scripted CANChannel for broker tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "CANCore/CANChannel.h"
#include "CANCore/CANDevice.h"
#include "Concurrency/AsyncStream.h"

namespace BrokerFakes {

/// Records every call, can refuse `start`/`send` with a given error, can hold any call until the
/// test releases it (to force an interleaving), injects events and ends its stream. Thread-safe.
class FakeChannel : public CANCore::CANChannel {
 public:
  enum class Call { start, stop, send, setFilters, bitTiming, supportedRates, statistics, close };

  struct Options {
    CANCore::CANChannelCapabilities capabilities;
    std::optional<CANCore::CANBitTiming> bitTiming;
    /// Rates the device accepts; absent: every candidate.
    std::optional<std::vector<std::int64_t>> supportedBitsPerSecond;
    std::optional<CANCore::CANChannelStats> statistics;
    /// `start` at one of these rates throws bitrateNotSupported.
    std::set<std::int64_t> refusedBitsPerSecond;
    /// `start` in one of these modes throws modeNotSupported.
    std::set<CANCore::CANMode> refusedModes;
  };

  FakeChannel();
  explicit FakeChannel(Options options);
  ~FakeChannel() override;

  using CANChannel::send;
  using CANChannel::start;

  // CANChannel
  CANCore::CANChannelCapabilities capabilities() const override;
  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> events() override;
  void start(const CANCore::CANBitrate& bitrate, CANCore::CANMode mode) override;
  void stop() override;
  void send(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) override;
  void setFilters(std::vector<CANCore::CANFilter> filters) override;
  std::optional<CANCore::CANBitTiming> bitTiming() override;
  std::vector<CANCore::CANBitrate> supportedRates(const std::vector<CANCore::CANBitrate>& candidates) override;
  std::optional<CANCore::CANChannelStats> statistics() override;
  void close() override;

  // Scripting
  /// Every later `start` throws this error (nothing: starts succeed again).
  void refuseStart(std::optional<CANCore::CANError> error);
  /// Every later `send` throws this error.
  void refuseSend(std::optional<CANCore::CANError> error);
  /// Calls of this kind block (after being recorded) until `release`.
  void hold(Call call);
  void release(Call call);
  void releaseAll();
  /// Waits until a call of this kind is blocked in the gate; false after `timeout`.
  bool waitUntilHeld(Call call, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void setStatistics(std::optional<CANCore::CANChannelStats> stats);
  /// Delivers an event on the channel's stream.
  void inject(CANCore::CANEvent event);
  /// Ends the stream by itself (device unplugged, link lost) without a close.
  void endStream();

  // Inspection
  std::vector<Call> calls() const;
  int count(Call call) const;
  bool isClosed() const;
  std::optional<std::pair<CANCore::CANBitrate, CANCore::CANMode>> lastStart() const;
  std::vector<CANCore::CANFrame> sentFrames() const;

 private:
  void record(Call call);
  void passGate(Call call);

  const Options options_;
  const std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> stream_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::map<Call, bool> held_;
  std::map<Call, int> blocked_;
  std::optional<CANCore::CANError> startError_;
  std::optional<CANCore::CANError> sendError_;
  std::optional<CANCore::CANChannelStats> stats_;
  std::optional<std::pair<CANCore::CANBitrate, CANCore::CANMode>> lastStart_;
  std::vector<CANCore::CANFrame> sent_;
  bool closed_ = false;
};

/// A channel factory for `BrokerConfiguration::channelFactory` (or a bus's remote factory)
/// that makes a new FakeChannel per call, lets the test configure each before the broker sees
/// it, and keeps them all.
class FakeChannelFactory {
 public:
  /// Applied to each new channel before it is returned (hold calls, refuse, set timing...).
  std::function<void(FakeChannel&, const CANCore::CANDeviceInfo&)> configure;
  /// Options of each new channel.
  FakeChannel::Options options;

  std::shared_ptr<CANCore::CANChannel> make(const CANCore::CANDeviceInfo& info);
  /// Makes the next call throw this error instead of making a channel.
  void failNext(CANCore::CANError error);
  std::vector<std::shared_ptr<FakeChannel>> channels() const;
  std::shared_ptr<FakeChannel> last() const;
  std::size_t madeCount() const;
  /// Waits until `count` channels were made; false after `timeout`.
  bool waitForChannels(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeChannel>> channels_;
  std::vector<CANCore::CANError> failures_;
};

}  // namespace BrokerFakes
