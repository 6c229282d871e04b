#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <stop_token>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "AdapterChannel/AdapterDevice.h"
#include "CANCore/CANError.h"
#include "Concurrency/AsyncStream.h"
#include "Platform/Cancellation.h"

namespace {

using namespace std::chrono_literals;
using AdapterChannel::AdapterDevice;
using AdapterChannel::Bytes;
using AdapterChannel::debugDumpLine;
using CANCore::CANError;
using CANCore::CANException;
using CANCore::CANFrame;

TEST(DebugDumpLine, Format) {
  EXPECT_EQ(debugDumpLine(Bytes{0x01, 0xAB, 0xFF}), "RX[3] 01 AB FF\n");
  EXPECT_EQ(debugDumpLine(Bytes{}), "RX[0] \n");
  EXPECT_EQ(debugDumpLine(Bytes{0x00}), "RX[1] 00\n");
  EXPECT_EQ(debugDumpLine(Bytes(64, 0x5A)).size(), std::string("RX[64] ").size() + 64 * 3);
}

/// Stands in for the receive loop's pauses after read errors: records each delay without
/// waiting, and from the `limit`th pause on holds the loop until it is stopped, so a test reads
/// the whole delay sequence without a clock.
class PauseRecorder {
 public:
  explicit PauseRecorder(std::size_t limit) : limit_(limit) {}

  std::function<void(std::chrono::milliseconds, std::stop_token)> hook() {
    return [this](std::chrono::milliseconds delay, std::stop_token stop) {
      std::unique_lock lock(mutex_);
      delays_.push_back(delay);
      changed_.notify_all();
      if (delays_.size() >= limit_) changed_.wait(lock, stop, [] { return false; });
    };
  }
  /// Waits until `count` pauses were asked for; false after a generous deadline.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return delays_.size() >= count; });
  }
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::chrono::milliseconds> delays_;
};

/// A driver with no protocol: every read returns (or throws) what the test scripted; each buffer
/// decodes into one frame whose identifier is the buffer's first byte.
class ScriptedDevice final : public AdapterDevice {
 public:
  explicit ScriptedDevice(AdapterChannel::AdapterTraits traits, AdapterChannel::AdapterEnvironment environment = {})
      : AdapterDevice(std::move(traits), std::move(environment)) {}
  ~ScriptedDevice() override { closeOnDestruction(); }

  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<std::function<Bytes()>> reads;
  std::vector<std::string> log;
  int readCount = 0;
  /// Runs as the driver's last start command, once the receive loop runs.
  std::function<void()> onFinishStart;

  void push(std::function<Bytes()> read) {
    std::lock_guard guard(mutex);
    reads.push_back(std::move(read));
    changed.notify_all();
  }
  int readsSoFar() {
    std::lock_guard guard(mutex);
    return readCount;
  }
  std::vector<std::string> entries() {
    std::lock_guard guard(mutex);
    return log;
  }

 private:
  StartResult startDevice(const CANCore::CANBitrate&, CANCore::CANMode) override {
    StartResult result;
    result.bitTiming = CANCore::CANBitTiming(CANCore::CANBitTimingSegments{8000000, 1, 13, 2, 1});
    return result;
  }
  void finishStart() override {
    if (onFinishStart) onFinishStart();
  }
  AdapterChannel::ReadLoopParts makeReadLoop() override {
    AdapterChannel::ReadLoopParts parts;
    parts.read = [this](std::stop_token stop) -> Bytes {
      std::function<Bytes()> next;
      {
        std::unique_lock lock(mutex);
        ++readCount;
        changed.notify_all();
        if (!changed.wait(lock, stop, [&] { return !reads.empty(); })) throw Platform::OperationCancelled();
        next = reads.front();
        if (reads.size() > 1) reads.pop_front();  // the last script entry repeats
      }
      return next();
    };
    parts.decode = [](std::span<const std::uint8_t> bytes) {
      std::vector<CANCore::CANEvent> events;
      if (!bytes.empty()) events.emplace_back(CANFrame(bytes[0]));
      return events;
    };
    return parts;
  }
  void quiesce() noexcept override {
    std::lock_guard guard(mutex);
    log.push_back("quiesce");
  }
  void writeFrame(const CANFrame&, CANCore::CANSendOptions) override {
    std::lock_guard guard(mutex);
    log.push_back("write");
  }
  void closeTransport() noexcept override {
    std::lock_guard guard(mutex);
    log.push_back("close");
  }
};

AdapterChannel::AdapterTraits unguarded() {
  AdapterChannel::AdapterTraits traits;
  traits.guardedClose = false;
  traits.threadName = "test.adapter";
  return traits;
}

TEST(AdapterDevice, AnUnguardedCloseRunsAgain) {
  ScriptedDevice device(unguarded());
  device.close();
  device.close();
  EXPECT_EQ(device.entries(), (std::vector<std::string>{"quiesce", "close", "quiesce", "close"}));
}

TEST(AdapterDevice, ADriverWithoutRefusalTextSendsLoopbackFrames) {
  ScriptedDevice device(unguarded());
  device.send(CANFrame(1), CANCore::CANSendOptions::loopback());
  EXPECT_EQ(device.entries(), (std::vector<std::string>{"write"}));
  EXPECT_EQ(device.statistics()->txFrames, 1u);
}

using Delays = std::vector<std::chrono::milliseconds>;

AdapterChannel::AdapterEnvironment pausedBy(PauseRecorder& pauses) {
  AdapterChannel::AdapterEnvironment environment;
  environment.readPause = pauses.hook();
  return environment;
}

TEST(AdapterDevice, ForeignExceptionsFromTheTransportAreRetriedWithBackoff) {
  PauseRecorder pauses(10);
  ScriptedDevice device(unguarded(), pausedBy(pauses));
  device.push([]() -> Bytes { return {7}; });
  device.push([]() -> Bytes { throw std::runtime_error("not a CAN error"); });
  device.start(CANCore::CANBitrate::kbps500);
  const auto first = device.events()->next(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<CANFrame>(*first).id, 7u);
  // The first failure is read again at once; as it repeats, the pauses double up to 250 ms.
  ASSERT_TRUE(pauses.waitFor(10));
  EXPECT_EQ(pauses.delays(), (Delays{1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 128ms, 250ms, 250ms}));
  EXPECT_FALSE(device.events()->isFinished());
  device.stop();  // ends the held pause
  EXPECT_FALSE(device.isStarted());
}

TEST(AdapterDevice, DifferentErrorsInTurnAreRetriedAtOnce) {
  PauseRecorder pauses(1000);
  ScriptedDevice device(unguarded(), pausedBy(pauses));
  std::atomic<int> n{0};
  device.push([&]() -> Bytes {
    const int i = n++;
    if (i == 20) return {static_cast<std::uint8_t>(i)};
    if (i > 20) throw Platform::OperationCancelled();  // one frame only: the loop ends after it
    throw CANException(i % 2 == 0 ? CANError::timedOut() : CANError::transferFailed(5));
  });
  device.start(CANCore::CANBitrate::kbps500);
  const auto event = device.events()->next(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANFrame>(*event).id, 20u);
  EXPECT_EQ(pauses.delays(), Delays{});  // no error followed one of its own kind
  device.close();
}

TEST(AdapterDevice, ASuccessfulReadEndsTheBackoff) {
  PauseRecorder pauses(1000);
  ScriptedDevice device(unguarded(), pausedBy(pauses));
  std::atomic<int> n{0};
  device.push([&]() -> Bytes {
    const int i = n++;
    if (i == 3 || i == 7) return {static_cast<std::uint8_t>(i)};
    if (i > 7) throw Platform::OperationCancelled();
    throw CANException(CANError::timedOut());
  });
  device.start(CANCore::CANBitrate::kbps500);
  for (std::uint32_t id : {3u, 7u}) {
    const auto event = device.events()->next(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<CANFrame>(*event).id, id);
  }
  // Three timeouts, a frame, three timeouts: the second run starts over without a pause.
  EXPECT_EQ(pauses.delays(), (Delays{1ms, 2ms, 1ms, 2ms}));
  device.close();
}

TEST(AdapterDevice, TheLastStartCommandRunsWithTheReceiveLoopReading) {
  ScriptedDevice device(unguarded());
  bool reading = false;
  device.onFinishStart = [&] {
    std::unique_lock lock(device.mutex);
    reading = device.changed.wait_for(lock, 10s, [&] { return device.readCount >= 1; });
  };
  device.start(CANCore::CANBitrate::kbps500);
  EXPECT_TRUE(reading);
  EXPECT_TRUE(device.isStarted());
  device.close();
}

TEST(AdapterDevice, AFailingLastStartCommandUndoesTheStart) {
  ScriptedDevice device(unguarded());
  device.onFinishStart = [] { throw CANException(CANError::timedOut()); };
  try {
    device.start(CANCore::CANBitrate::kbps500);
    FAIL() << "started";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::timedOut());
  }
  EXPECT_FALSE(device.isStarted());
  EXPECT_EQ(device.bitTiming(), std::nullopt);
  EXPECT_EQ(device.entries(), (std::vector<std::string>{"quiesce"}));  // taken off the bus again
  EXPECT_FALSE(device.events()->isFinished());
  // The next start goes through, with a new receive loop.
  device.onFinishStart = nullptr;
  device.push([]() -> Bytes { return {9}; });
  device.start(CANCore::CANBitrate::kbps500);
  EXPECT_TRUE(device.isStarted());
  const auto event = device.events()->next(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANFrame>(*event).id, 9u);
  device.close();
}

}  // namespace

namespace {

TEST(AdapterDevice, EveryEventTheStreamDropsIsCountedAsAnOverrunAndReported) {
  ScriptedDevice device(unguarded());
  // A burst far beyond the newest events the stream keeps, while nobody reads; then quiet reads.
  constexpr int kBurst = 3000;
  for (int i = 0; i < kBurst; ++i) device.push([i]() -> Bytes { return {static_cast<std::uint8_t>(i & 0x7F)}; });
  device.push([]() -> Bytes { return {}; });
  device.start(CANCore::CANBitrate::kbps500);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (device.statistics()->rxFrames < static_cast<std::uint64_t>(kBurst) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(device.statistics()->rxFrames, static_cast<std::uint64_t>(kBurst));
  device.stop();

  std::uint64_t frames = 0;
  std::uint64_t reports = 0;
  auto events = device.events();
  while (auto event = events->tryNext()) {
    if (std::holds_alternative<CANFrame>(*event)) {
      ++frames;
    } else if (std::get<CANCore::CANStatusEvent>(*event).receiveOverrun) {
      ++reports;
    }
  }
  EXPECT_GE(reports, 1u) << "the reader hears that events were lost";
  EXPECT_EQ(frames + reports, AdapterDevice::eventBufferLimit);
  const auto overruns = device.statistics()->overruns;
  EXPECT_GE(overruns, kBurst - frames);
  EXPECT_LE(overruns - (kBurst - frames), kBurst / AdapterDevice::eventBufferLimit + 1);
}

}  // namespace
