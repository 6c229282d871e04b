/*
 * Drives a CANdapter device against a fake serial port and checks what it writes, what it reports
 * and how it shuts down. Commands and frames leave as text lines that the fake records, while
 * bytes or errors pushed into the fake pass through the receive loop and come out as events. The
 * loop runs alongside the test, so tests wait for the fake to drain before they look at reads or
 * stop the device. Expected write positions build on the start sequence, which takes the first
 * four writes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "CANdapter/CANdapterDevice.h"
#include "Concurrency/AsyncStream.h"
#include "DeviceTestSupport.h"
#include "FakeSerialTransport.h"

namespace {

using namespace std::chrono_literals;
using AdapterTesting::errorOf;
using CANCore::CANBitrate;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANMode;
using CANdapter::CANdapterDevice;
using SerialTesting::bytesOf;
using SerialTesting::FakeSerialTransport;
using Strings = std::vector<std::string>;

// The order is part of the contract: close the channel, select the rate, send A1, then open. These
// are writes 0 to 3, so the C of a following stop is write 4, an index the failure tests rely on.
const Strings startSequence500k{"C\r", "S6\r", "A1\r", "O\r"};

// A device with its fake port. The transport must stay declared before the device, because members
// are initialised in declaration order and the device is built from it.
struct Rig {
  std::shared_ptr<FakeSerialTransport> transport = std::make_shared<FakeSerialTransport>();
  std::unique_ptr<CANdapterDevice> device = std::make_unique<CANdapterDevice>(transport);

  // An empty result means either that the wait ran out or that the stream has ended. Tests that
  // need to tell the two apart also ask the stream whether it is finished.
  std::optional<CANEvent> nextEvent(std::chrono::milliseconds wait = 5s) {
    return device->events()->next(std::chrono::steady_clock::now() + wait);
  }
};

CANFrame standard(std::uint32_t id, CANCore::CANPayload data, std::optional<std::uint64_t> timestamp = {}) {
  return CANFrame(id, false, false, false, false, false, data, timestamp);
}

// --- start -------------------------------------------------------------------------------------

TEST(CANdapterStart, WritesTheFourCommandsAsSeparateWrites) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_EQ(rig.transport->writtenTexts(), startSequence500k);
  EXPECT_TRUE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);
  EXPECT_EQ(rig.device->bitTiming(), std::nullopt);
  // The read length is known only once the receive loop has issued a read, so the test waits for
  // the loop before asking.
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  EXPECT_EQ(rig.transport->lastReadLength(), CANdapterDevice::readSize);
  EXPECT_EQ(CANdapterDevice::readSize, 256u);
  rig.device->close();
  EXPECT_EQ(rig.device->bitTiming(), std::nullopt);
}

TEST(CANdapterStart, EachPresetSelectsItsCode) {
  const std::vector<std::pair<CANBitrate, std::string>> table{
      {CANBitrate::kbps10, "S0\r"},  {CANBitrate::kbps20, "S1\r"},  {CANBitrate::kbps50, "S2\r"},
      {CANBitrate::kbps100, "S3\r"}, {CANBitrate::kbps125, "S4\r"}, {CANBitrate::kbps250, "S5\r"},
      {CANBitrate::kbps500, "S6\r"}, {CANBitrate::kbps800, "S7\r"}, {CANBitrate::kbps1000, "S8\r"}};
  for (const auto& [rate, command] : table) {
    // Each rate needs a new rig: a second start on a running device is ignored, and the recorded
    // writes would pile up from one rate to the next.
    Rig rig;
    rig.device->start(rate, CANMode::normal);
    EXPECT_EQ(rig.transport->writtenTexts(), (Strings{"C\r", command, "A1\r", "O\r"})) << rate.description();
    rig.device->close();
  }
}

// A start request that must be refused, with the exact error expected for it.
struct Refusal {
  const char* name;
  CANBitrate rate;
  CANMode mode;
  CANError error;
};

class CANdapterStartRefusal : public testing::TestWithParam<Refusal> {};

// Refusal has to come before the first write, so a bad request leaves the adapter, the reported
// bit rate and the receive loop untouched.
TEST_P(CANdapterStartRefusal, ThrowsAndWritesNothing) {
  Rig rig;
  EXPECT_EQ(errorOf([&] { rig.device->start(GetParam().rate, GetParam().mode); }), GetParam().error);
  EXPECT_TRUE(rig.transport->written().empty());
  EXPECT_FALSE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitrate(), std::nullopt);
  EXPECT_EQ(rig.transport->reads(), 0);
}

const std::string noPreset = "the CANdapter has no `Sn` preset for this rate";
const std::string normalOnly = "the CANdapter supports normal mode only";

// The mode rows use rates that have a preset, so the mode alone can cause their error. The row
// with both faults settles which check runs first.
INSTANTIATE_TEST_SUITE_P(
    Table, CANdapterStartRefusal,
    testing::Values(
        Refusal{"listen_only", CANBitrate::kbps500, CANMode::listenOnly,
                CANError::modeNotSupported(CANMode::listenOnly, normalOnly)},
        Refusal{"loopback", CANBitrate::kbps125, CANMode::loopback, CANError::modeNotSupported(CANMode::loopback, normalOnly)},
        // The rate is checked first.
        Refusal{"bad_rate_and_mode", CANBitrate::kbps83, CANMode::listenOnly,
                CANError::bitrateNotSupported(CANBitrate::kbps83, noPreset)},
        Refusal{"fd_rate", CANBitrate::fd500k2M, CANMode::normal, CANError::bitrateNotSupported(CANBitrate::fd500k2M, noPreset)}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter is the zero-based position of the start command whose write fails.
class CANdapterStartFailure : public testing::TestWithParam<std::size_t> {};

TEST_P(CANdapterStartFailure, TheFirstFailingWriteEndsStartAndNothingIsUndone) {
  const std::size_t failing = GetParam();
  Rig rig;
  rig.transport->failWriteAt.emplace(failing, CANError::transferFailed(5));
  EXPECT_EQ(errorOf([&] { rig.device->start(CANBitrate::kbps500, CANMode::normal); }), CANError::transferFailed(5));
  // Only the writes before the failing one are recorded. With index 2 that is C and S6, and no
  // extra C follows to undo them.
  EXPECT_EQ(rig.transport->writtenTexts(), Strings(startSequence500k.begin(), startSequence500k.begin() + failing));
  EXPECT_FALSE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitrate(), std::nullopt);
  EXPECT_EQ(rig.transport->reads(), 0);  // no receive loop runs

  // A later start writes the whole sequence again.
  rig.transport->clearWritten();
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_EQ(rig.transport->writtenTexts(), startSequence500k);
  EXPECT_TRUE(rig.device->isStarted());
  rig.device->close();
}

INSTANTIATE_TEST_SUITE_P(EachCommand, CANdapterStartFailure, testing::Values(0, 1, 2, 3));

TEST(CANdapterStart, ASecondStartWhileStartedDoesNothing) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // Listen-only would be refused on a stopped device. That no exception appears here shows that
  // the started check comes before the argument checks.
  rig.device->start(CANBitrate::kbps125, CANMode::listenOnly);
  EXPECT_EQ(rig.transport->writtenTexts(), startSequence500k);
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);
  // Stopping is what makes a new rate possible; the next start then goes through the full sequence
  // again.
  rig.device->stop();
  rig.device->start(CANBitrate::kbps125, CANMode::normal);
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps125);
  rig.device->close();
}

TEST(CANdapterStart, SupportedRatesKeepThePresetsInOrder) {
  Rig rig;
  const std::vector<CANBitrate> candidates{CANBitrate::kbps83, CANBitrate::kbps1000, CANBitrate::fd500k2M,
                                           CANBitrate::kbps10, CANBitrate::kbps1000, CANBitrate::kbps5};
  // The candidate list decides the result: unsupported rates drop out, while order and duplicates
  // stay, so 1000 kbit/s appears twice.
  EXPECT_EQ(rig.device->supportedRates(candidates),
            (std::vector<CANBitrate>{CANBitrate::kbps1000, CANBitrate::kbps10, CANBitrate::kbps1000}));
  // One rate for each of the codes S0 to S8.
  EXPECT_EQ(rig.device->supportedStandardRates().size(), 9u);
  EXPECT_EQ(rig.device->capabilities(),
            CANCore::CANChannelCapabilities(true, false, {CANMode::normal}, CANCore::CANFilterSupport::software, true));
  EXPECT_EQ(rig.device->capabilities(), CANdapterDevice::deviceCapabilities());
}

// --- stop and close ----------------------------------------------------------------------------

TEST(CANdapterStopClose, StopEndsTheReceiveLoopBeforeItQuiesces) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // Waiting here leaves the loop blocked in a read, so the stop below has a pending read to
  // cancel.
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  rig.device->stop();
  // The read was cancelled and the loop had ended before C went out: nothing reads the port after
  // stop returned.
  const auto log = rig.transport->log();
  // Guards the iterator arithmetic below, which would be undefined on a shorter log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(Strings(log.end() - 2, log.end()), (Strings{"read-cancelled", "write C\r"}));
  EXPECT_FALSE(rig.transport->readPending());
  EXPECT_FALSE(rig.device->isStarted());
  // The last bit rate and the event stream both outlive a stop; only closing the device finishes
  // the stream.
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);
  EXPECT_FALSE(rig.device->events()->isFinished());

  // A stop on a stopped device writes nothing.
  rig.device->stop();
  // Four start commands and one C from the first stop.
  EXPECT_EQ(rig.transport->writtenTexts().size(), 5u);
  rig.device->close();
}

TEST(CANdapterStopClose, CloseEndsTheLoopThenQuiescesThenClosesThePort) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  rig.device->close();
  const auto log = rig.transport->log();
  ASSERT_GE(log.size(), 3u);
  // The order matters: C must go out while the port is still open, and after the loop has stopped
  // reading.
  EXPECT_EQ(Strings(log.end() - 3, log.end()), (Strings{"read-cancelled", "write C\r", "close"}));
  EXPECT_FALSE(rig.transport->readPending());
  // The stream is already finished, so this returns without using up its one second.
  EXPECT_EQ(rig.nextEvent(1s), std::nullopt);
  EXPECT_TRUE(rig.device->events()->isFinished());
}

TEST(CANdapterStopClose, EveryCloseQuiescesAndClosesAgainWithoutThrowing) {
  Rig rig;
  EXPECT_NO_THROW(rig.device->close());  // never started: C still goes out
  EXPECT_EQ(rig.transport->writtenTexts(), Strings{"C\r"});
  EXPECT_EQ(rig.transport->closeCount(), 1);
  EXPECT_TRUE(rig.device->events()->isFinished());

  EXPECT_NO_THROW(rig.device->close());  // the write fails on the closed port and is ignored
  EXPECT_EQ(rig.transport->log(), (Strings{"write C\r", "close", "write C\r", "close"}));
  EXPECT_EQ(rig.transport->closeCount(), 2);
  // Closing is final: a closed device cannot be started again, unlike a stopped one.
  EXPECT_THROW(rig.device->start(CANBitrate::kbps500, CANMode::normal), CANException);
}

TEST(CANdapterStopClose, AFailingQuiesceIsSwallowed) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // Write 4 is the C sent by stop. The failed attempt still counts, which makes the C sent by
  // close write 5.
  rig.transport->failWriteAt.emplace(4, CANError::disconnected());
  EXPECT_NO_THROW(rig.device->stop());
  rig.transport->failWriteAt.emplace(5, CANError::timedOut());
  EXPECT_NO_THROW(rig.device->close());
  EXPECT_EQ(rig.transport->closeCount(), 1);
}

TEST(CANdapterStopClose, DestructionCloses) {
  // The transport is held outside the inner scope so that it can still be examined after the
  // device is destroyed.
  auto transport = std::make_shared<FakeSerialTransport>();
  {
    CANdapterDevice device(transport);
    device.start(CANBitrate::kbps500, CANMode::normal);
    ASSERT_TRUE(transport->waitUntilDrained());
  }
  EXPECT_EQ(transport->closeCount(), 1);
  EXPECT_FALSE(transport->readPending());
}

// --- receive -----------------------------------------------------------------------------------

TEST(CANdapterReceive, FramesArriveWithExtendedTimeStampsAndAnswersAreIgnored) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // The adapter's answers to the four commands, then frames; a line is split over two reads.
  rig.transport->push(bytesOf("\r\a\r\r"));
  rig.transport->push(bytesOf("t1232AABBEA5F\rT4"));
  // Completes T4560, a frame without data or time stamp. The second line splits into x, identifier
  // 18DAF110, length 0 and stamp 0001.
  rig.transport->push(bytesOf("560\rx18DAF11000001\r"));
  EXPECT_EQ(rig.nextEvent(), CANEvent(standard(0x123, {0xAA, 0xBB}, 59999000)));
  EXPECT_EQ(rig.nextEvent(), CANEvent(standard(0x456, {})));
  // The stamp 0001 follows EA5F, which is 59999 ms. The drop of 59998 ms counts as a wrap of the
  // 60000 ms cycle, so the result is 60001 ms, or 60001000 microseconds.
  EXPECT_EQ(rig.nextEvent(), CANEvent(CANFrame(0x18DAF110, true, false, false, false, false, {}, 60001000)));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  // The command answers must not turn into events. The short wait is enough because the fake has
  // already been drained.
  EXPECT_EQ(rig.nextEvent(50ms), std::nullopt);
  EXPECT_EQ(rig.device->statistics()->rxFrames, 3u);
  rig.device->close();
}

TEST(CANdapterReceive, AFreshDecoderAtEveryStart) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(bytesOf("T1230EA5F\rT45"));  // a partial line is left behind
  EXPECT_EQ(rig.nextEvent(), CANEvent(standard(0x123, {}, 59999000)));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  rig.device->stop();
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // If the old decoder were kept, T45 and 60 would join into a frame with identifier 0x456, and
  // the stamp 0001 would extend to 60001000 instead of 1000.
  rig.transport->push(bytesOf("60\rT78900001\r"));
  // "60" alone is no frame line; the first time stamp after the start is taken unchanged.
  EXPECT_EQ(rig.nextEvent(), CANEvent(standard(0x789, {}, 1000)));
  rig.device->close();
}

TEST(CANdapterReceive, FiltersAreSoftwareOnlyAndCountedFramesIncludeRejectedOnes) {
  Rig rig;
  rig.device->setFilters({CANCore::CANFilter::exact(0x100)});
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(bytesOf("T2000\rT1001FF\rT3000\r"));
  EXPECT_EQ(rig.nextEvent(), CANEvent(standard(0x100, {0xFF})));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  EXPECT_EQ(rig.nextEvent(50ms), std::nullopt);
  // Frames are counted before the filter is applied: 0x200, 0x100 and 0x300 all count, though only
  // 0x100 is delivered.
  EXPECT_EQ(rig.device->statistics()->rxFrames, 3u);
  EXPECT_EQ(rig.transport->writtenTexts(), startSequence500k);  // the adapter is not told
  rig.device->close();
}

TEST(CANdapterReceive, ADisconnectedPortEndsTheStreamButTheDeviceStaysStarted) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(bytesOf("T1230\r"));
  rig.transport->push(CANError::disconnected());
  // Frames received before the disconnection are still delivered; the end of the stream comes
  // after them.
  EXPECT_EQ(rig.nextEvent(), CANEvent(standard(0x123, {})));
  EXPECT_EQ(rig.nextEvent(), std::nullopt);
  EXPECT_TRUE(rig.device->events()->isFinished());
  // Losing the port does not reset the device state. The owner still has to close it.
  EXPECT_TRUE(rig.device->isStarted());
  rig.device->close();
}

// The frame queued behind the two errors can arrive only if the loop carries on after both.
// Disconnection is the error that ends it.
TEST(CANdapterReceive, OtherReadErrorsAreRetried) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(CANError::transferFailed(5));
  rig.transport->push(CANError::timedOut());
  rig.transport->push(bytesOf("T1230\r"));
  EXPECT_EQ(rig.nextEvent(), CANEvent(standard(0x123, {})));
  rig.device->close();
}

// --- send --------------------------------------------------------------------------------------

TEST(CANdapterSend, WritesOneLinePerFrameAndCountsIt) {
  Rig rig;
  rig.device->send(standard(0x123, {0x11, 0x22}));  // a stopped device still writes
  rig.device->send(CANFrame(0x18DAF110, true));
  // The first line reads as T, identifier 123, length 2 and data 1122. The extended identifier
  // takes eight digits, followed by length 0.
  EXPECT_EQ(rig.transport->writtenTexts(), (Strings{"T12321122\r", "X18DAF1100\r"}));
  EXPECT_EQ(rig.device->statistics()->txFrames, 2u);
}

// A frame and its send options that must be refused before anything reaches the port.
struct SendRefusal {
  const char* name;
  CANFrame frame;
  CANCore::CANSendOptions options;
  CANError error;
};

class CANdapterSendRefusal : public testing::TestWithParam<SendRefusal> {};

TEST_P(CANdapterSendRefusal, WritesNothingAndCountsNothing) {
  Rig rig;
  EXPECT_EQ(errorOf([&] { rig.device->send(GetParam().frame, GetParam().options); }), GetParam().error);
  EXPECT_TRUE(rig.transport->written().empty());
  EXPECT_EQ(rig.device->statistics()->txFrames, 0u);
}

// Each row has a single fault, so none depends on the order of the checks. Identifier 0x800 is one
// above the 11-bit maximum 0x7FF.
INSTANTIATE_TEST_SUITE_P(
    Table, CANdapterSendRefusal,
    testing::Values(
        SendRefusal{"loopback", standard(0x1, {}), CANCore::CANSendOptions::loopback(),
                    CANError::notSupported("per-frame loopback; the CANdapter has no self-reception request")},
        SendRefusal{"remote", CANFrame(0x1, false, true), {},
                    CANError::notSupported("CANdapter cannot transmit remote (RTR) frames")},
        SendRefusal{"fd", CANFrame(0x1, false, false, true), {}, CANError::notSupported("CANdapter cannot transmit CAN FD frames")},
        SendRefusal{"id", standard(0x800, {}), {}, CANError::invalidFrame("id out of range")}),
    [](const auto& info) { return std::string(info.param.name); });

// The transmit count may rise only after the write has succeeded, and the caller gets the
// transport's own error unchanged.
TEST(CANdapterSend, AWriteErrorPassesAndIsNotCounted) {
  Rig rig;
  rig.transport->failWriteAt.emplace(0, CANError::disconnected());
  EXPECT_EQ(errorOf([&] { rig.device->send(standard(0x1, {})); }), CANError::disconnected());
  EXPECT_EQ(rig.device->statistics()->txFrames, 0u);
}

}  // namespace
