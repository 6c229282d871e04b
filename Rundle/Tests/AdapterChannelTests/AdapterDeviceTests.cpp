/*
 * Tests AdapterDevice without hardware, through a driver that plays scripted reads and logs the
 * hooks called on it, and checks the text of the debug dump line. A test queues reads, starts the
 * device and then looks at its events, state and log. The reads run on the receive loop while the
 * test acts, so one mutex guards the script, the log and the read count, and a condition variable
 * announces new reads and new script entries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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
  // After the 7-character prefix come 128 digits, 63 blanks between bytes and one newline: 192,
  // which is 64 * 3.
  EXPECT_EQ(debugDumpLine(Bytes(64, 0x5A)).size(), std::string("RX[64] ").size() + 64 * 3);
}

/// A driver with no protocol: every read returns (or throws) what the test scripted; each buffer
/// decodes into one frame whose identifier is the buffer's first byte.
class ScriptedDevice final : public AdapterDevice {
 public:
  explicit ScriptedDevice(AdapterChannel::AdapterTraits traits) : AdapterDevice(std::move(traits), {}) {}
  // Has to run in this class: once the base destructor runs, the overrides and the members that
  // the read uses are gone.
  ~ScriptedDevice() override { closeOnDestruction(); }

  std::mutex mutex;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any changed;
  std::deque<std::function<Bytes()>> reads;
  std::vector<std::string> log;
  // Counts reads begun, including one still waiting for a script entry.
  int readCount = 0;
  /// Runs as the driver's last start command, once the receive loop runs.
  std::function<void()> onFinishStart;

  // Wakes a read waiting on an empty script. An entry that is already repeating runs once more
  // before the new one: with A left in the queue, pushing B gives A, then B.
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
        // The wait gives false only when a stop is requested while the script is empty; this
        // stands for a cancelled receive.
        if (!changed.wait(lock, stop, [&] { return !reads.empty(); })) throw Platform::OperationCancelled();
        next = reads.front();
        if (reads.size() > 1) reads.pop_front();  // the last script entry repeats
      }
      // Called with the mutex released, as a script may sleep or throw and the test must still be
      // able to push and read the log.
      return next();
    };
    parts.decode = [](std::span<const std::uint8_t> bytes) {
      std::vector<CANCore::CANEvent> events;
      // An empty buffer decodes to no event, so a script can return {} to stay silent.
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
  // The second close calls both hooks again, in the same order.
  EXPECT_EQ(device.entries(), (std::vector<std::string>{"quiesce", "close", "quiesce", "close"}));
}

TEST(AdapterDevice, ADriverWithoutRefusalTextSendsLoopbackFrames) {
  ScriptedDevice device(unguarded());
  device.send(CANFrame(1), CANCore::CANSendOptions::loopback());
  EXPECT_EQ(device.entries(), (std::vector<std::string>{"write"}));
  EXPECT_EQ(device.statistics()->txFrames, 1u);
}

TEST(AdapterDevice, ForeignExceptionsFromTheTransportAreRetriedWithBackoff) {
  ScriptedDevice device(unguarded());
  device.push([]() -> Bytes { return {7}; });
  // As the last entry it repeats, so each read after the first frame throws.
  device.push([]() -> Bytes { throw std::runtime_error("not a CAN error"); });
  device.start(CANCore::CANBitrate::kbps500);
  const auto first = device.events()->next(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<CANFrame>(*first).id, 7u);
  const int before = device.readsSoFar();
  std::this_thread::sleep_for(500ms);
  // Fewer than 100 reads in 500 ms means an average gap above 5 ms, which a loop retrying without
  // a pause would not show.
  EXPECT_LT(device.readsSoFar() - before, 100);  // no busy loop
  EXPECT_FALSE(device.events()->isFinished());
  device.stop();
  EXPECT_FALSE(device.isStarted());
}

TEST(AdapterDevice, DifferentErrorsInTurnAreRetriedAtOnce) {
  ScriptedDevice device(unguarded());
  std::atomic<int> n{0};
  device.push([&]() -> Bytes {
    const int i = n++;
    if (i == 20) return {static_cast<std::uint8_t>(i)};
    if (i > 20) {  // one frame only: later reads give nothing until close
      std::this_thread::sleep_for(1ms);
      return {};
    }
    // Reads 0 to 19 alternate between the two errors, so none equals the one before it; frame 20
    // arrives only if all twenty were retried.
    throw CANException(i % 2 == 0 ? CANError::timedOut() : CANError::transferFailed(5));
  });
  device.start(CANCore::CANBitrate::kbps500);
  const auto event = device.events()->next(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANFrame>(*event).id, 20u);
  // Closes while n still exists: declared after device, n is destroyed first, and the script
  // refers to it.
  device.close();
}

TEST(AdapterDevice, TheLastStartCommandRunsWithTheReceiveLoopReading) {
  ScriptedDevice device(unguarded());
  bool reading = false;
  device.onFinishStart = [&] {
    std::unique_lock lock(device.mutex);
    // The script is empty, so the loop's first read is counted and then waits. Were the loop
    // started only after this command, the count would stay 0 and the wait would give false after
    // 10 s.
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
  // startDevice had already returned a timing, so an empty value shows that the failed start left
  // none behind.
  EXPECT_EQ(device.bitTiming(), std::nullopt);
  // No "close" entry: the transport stays open, which lets the same device start again below.
  EXPECT_EQ(device.entries(), (std::vector<std::string>{"quiesce"}));  // taken off the bus again
  EXPECT_FALSE(device.events()->isFinished());
  // The next start goes through, with a new receive loop.
  device.onFinishStart = nullptr;
  // The script was empty until now, so frame 9 cannot stem from the failed start.
  device.push([]() -> Bytes { return {9}; });
  device.start(CANCore::CANBitrate::kbps500);
  EXPECT_TRUE(device.isStarted());
  const auto event = device.events()->next(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANFrame>(*event).id, 9u);
  device.close();
}

}  // namespace
