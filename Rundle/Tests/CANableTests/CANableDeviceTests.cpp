/*
 * Drives a CANableDevice over a fake USB transport that records control transfers and sent frames,
 * and replays queued buffers or errors to the device's receive loop. Most cases build a Rig, start
 * the device, push raw gs_usb bytes and compare the events, statistics and command log that come
 * out. The receive loop runs on its own thread, so tests first wait for a read, a drained queue or
 * a recorded pause before they check its effects. Closing ends that loop, so output collected from
 * it is complete only afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "CANCore/CANError.h"
#include "CANable/CANableDevice.h"
#include "CANable/Protocol/GSUSBProtocol.h"
#include "Concurrency/AsyncStream.h"
#include "DeviceTestSupport.h"
#include "FakeCANableTransport.h"
#include "TestSupport/Polling.h"

namespace {

using namespace std::chrono_literals;
using CANable::CANableDevice;
using CANable::GSUSBProtocol;
using CANableTesting::Bytes;
using CANableTesting::FakeCANableTransport;
using CANableTesting::le32s;
using CANCore::CANBitrate;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANMode;
using CANCore::CANStatusEvent;
using Control = FakeCANableTransport::Control;

constexpr std::uint32_t allFeatures = 0x00001013;  // listen-only, loopback, timestamps, BERR

// Builds the device's BT_CONST answer: ten little-endian 32-bit words, which makes the 40 bytes
// that readBTConst asks for. Feature bits and clock come first, then the limits: tseg1 1 to 16,
// tseg2 1 to 8, sjw up to 4, prescaler 1 to 1024 in steps of 1.
Bytes btConst(std::uint32_t feature, std::uint32_t clock = 48000000) {
  Bytes out;
  for (std::uint32_t v : {feature, clock, 1u, 16u, 1u, 8u, 4u, 1u, 1024u, 1u}) GSUSBProtocol::appendLE32(v, out);
  return out;
}


// Builds a gs_usb frame as it travels over USB: echo ID, CAN ID, length byte, three zero bytes and
// eight data bytes, 20 bytes in all. A timestamp adds four more, and the device expects it only
// when timestamps were switched on at start.
Bytes hostFrame(std::uint32_t echoID, std::uint32_t canID, Bytes data, std::optional<std::uint32_t> timestamp = {}) {
  Bytes out = le32s({echoID, canID});
  // The length byte is taken before the data is padded to eight bytes; after the resize it would
  // read 8 for each frame.
  out.insert(out.end(), {static_cast<std::uint8_t>(data.size()), 0, 0, 0});
  data.resize(8, 0);
  out.insert(out.end(), data.begin(), data.end());
  if (timestamp) GSUSBProtocol::appendLE32(*timestamp, out);
  return out;
}

// The payload is 0x0000BEEF in little-endian order, the value by which a gs_usb host announces its
// byte order.
const Control hostFormat{false, 0, 1, 0, {0xEF, 0xBE, 0x00, 0x00}, 0};
const Control readBTConst{true, 4, 0, 0, {}, 40};
// 48 MHz divided by the prescaler 6 gives 8 MHz. One bit is 1 + 0 + 13 + 2 = 16 time quanta, so
// the rate is 8 MHz / 16 = 500 kbit/s. The 1 is the jump width.
const Control bitTiming500k{false, 1, 0, 0, le32s({0, 13, 2, 1, 6}), 0};
// Request 2 is MODE: a first word of 0 resets the channel and 1 starts it, with the flags in the
// second word.
const Control modeReset{false, 2, 0, 0, le32s({0, 0}), 0};
Control modeStart(std::uint32_t flags) { return Control{false, 2, 0, 0, le32s({1, flags}), 0}; }

/// Stands in for the receive loop's pauses after read errors: records each delay without
/// waiting, and from the `limit`th pause on holds the loop until it is stopped, so a test reads
/// the whole delay sequence without a clock.
class PauseRecorder {
 public:
  explicit PauseRecorder(std::size_t limit) : limit_(limit) {}

  // The returned hook keeps a pointer to this recorder, so the recorder must outlive the device
  // that uses it.
  std::function<void(std::chrono::milliseconds, std::stop_token)> hook() {
    return [this](std::chrono::milliseconds delay, std::stop_token stop) {
      std::unique_lock lock(mutex_);
      delays_.push_back(delay);
      changed_.notify_all();
      // The predicate is never true, so only a stop request ends the wait. The mutex is released
      // meanwhile, which lets waitFor() and delays() look at the list while the loop is held here.
      if (delays_.size() >= limit_) changed_.wait(lock, stop, [] { return false; });
    };
  }
  /// Waits until `count` pauses were asked for; false after a generous deadline.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return delays_.size() >= count; });
  }
  std::vector<std::chrono::milliseconds> delays() {
    // Returns a copy taken under the lock, because the receive loop's thread may still be
    // appending.
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::chrono::milliseconds> delays_;
};

using PellixTesting::eventually;

/// Whether the thread is blocked on a lock (in the futex call) right now.
bool waitsOnALock(pid_t thread) {
  // The file starts with the number of the system call the thread is blocked in. For a running
  // thread or an ended one no number can be read, and the answer is false.
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return (file >> number) && number == SYS_futex;
}

// A device wired to a fake transport, with the debug output captured. The device is declared last
// and so destroyed first, while the transport and the dump that its sink came from still exist.
struct Rig {
  std::shared_ptr<FakeCANableTransport> transport = std::make_shared<FakeCANableTransport>();
  AdapterTesting::DebugDump dump;
  std::unique_ptr<CANableDevice> device;

  explicit Rig(std::uint32_t feature = allFeatures, PauseRecorder* pauses = nullptr) {
    transport->btConst = btConst(feature);
    AdapterChannel::AdapterEnvironment environment;
    // Without a recorder the device keeps its own pauses.
    if (pauses != nullptr) environment.readPause = pauses->hook();
    environment.debugSink = dump.sink();
    device = std::make_unique<CANableDevice>(transport, environment);
  }
  // Returns nothing both when the wait runs out and when the stream has ended. Tests that care
  // which it was also ask isFinished().
  std::optional<CANEvent> nextEvent(std::chrono::milliseconds wait = 5s) {
    return device->events()->next(std::chrono::steady_clock::now() + wait);
  }
};

// Reduces an event to its notice text. A missing event or one of another kind gives a marker
// string, so the caller's comparison fails with a readable message instead of a bad access.
std::string noticeOf(const std::optional<CANEvent>& event) {
  if (!event) return "<none>";
  const auto* status = std::get_if<CANStatusEvent>(&*event);
  if (status == nullptr || !status->notice) return "<not a notice>";
  // Compares with a freshly made notice, so a status event that carries more than the text is
  // noticed too.
  EXPECT_EQ(*status, CANStatusEvent::makeNotice(*status->notice));
  return *status->notice;
}

const std::string berrText =
    "this firmware does not advertise gs_usb BERR_REPORTING, so it may report no bus errors — though some firmware "
    "reports them anyway, and the feature bit does not predict which you have. If no error events arrive, an "
    "unacknowledged transmission will look like silence";

// --- start ---------------------------------------------------------------------------------------

struct StartCase {
  const char* name;
  CANMode mode;
  // The feature word the fake device advertises in its BT_CONST answer.
  std::uint32_t feature;
  // The flags expected in the MODE start command: the bit of the requested mode, plus timestamps
  // (0x10) and bus error reporting (0x1000) where the device advertises them. With 0x00000013 and
  // normal mode only 0x10 is left.
  std::uint32_t flags;
};

class CANableStartSequence : public testing::TestWithParam<StartCase> {};

TEST_P(CANableStartSequence, SendsTheCommandsByteForByte) {
  Rig rig(GetParam().feature);
  rig.device->start(CANBitrate::kbps500, GetParam().mode);
  // Compares the whole list, so an extra, missing or reordered command fails as well as a wrong
  // byte.
  EXPECT_EQ(rig.transport->controls(),
            (std::vector<Control>{hostFormat, readBTConst, bitTiming500k, modeReset, modeStart(GetParam().flags)}));
  EXPECT_TRUE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);
  EXPECT_EQ(rig.device->bitTiming(), CANCore::CANBitTiming(CANCore::CANBitTimingSegments{48000000, 6, 13, 2, 1}));
  rig.device->close();
}

INSTANTIATE_TEST_SUITE_P(Table, CANableStartSequence,
                         testing::Values(StartCase{"normal_all", CANMode::normal, allFeatures, 0x00001010},
                                         StartCase{"listen_only_all", CANMode::listenOnly, allFeatures, 0x00001011},
                                         StartCase{"loopback_all", CANMode::loopback, allFeatures, 0x00001012},
                                         StartCase{"normal_bare", CANMode::normal, 0x00000000, 0x00000000},
                                         StartCase{"listen_only_no_ts", CANMode::listenOnly, 0x00001001, 0x00001001},
                                         StartCase{"normal_ts_only", CANMode::normal, 0x00000013, 0x00000010}),
                         [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

class CANableStartFailure : public testing::TestWithParam<std::size_t> {};

// The parameter is the position of the failing command: 0 is the host format, 1 BT_CONST, 2 bit
// timing, 3 the reset and 4 the start.
TEST_P(CANableStartFailure, AFailingCommandEndsStartAndTheDeviceStaysStopped) {
  Rig rig;
  const std::size_t failing = GetParam();
  // Each position gets its own code, for example 0x102 for the bit timing, so an error replaced on
  // its way out would not match.
  const CANError error = CANError::transferFailed(static_cast<std::int32_t>(0x100 + failing));
  rig.transport->failControlAt.emplace(failing, error);
  try {
    rig.device->start(CANBitrate::kbps500, CANMode::normal);
    FAIL() << "started";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), error);
  }
  EXPECT_EQ(rig.transport->controls().size(), failing + 1);  // nothing after the failure, nothing undone
  EXPECT_FALSE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitTiming(), std::nullopt);
  EXPECT_EQ(rig.device->bitrate(), std::nullopt);
  EXPECT_EQ(rig.transport->reads(), 0);  // no receive loop
  // Stop finds it stopped: no quiesce command.
  rig.device->stop();
  EXPECT_EQ(rig.transport->controls().size(), failing + 1);
  // A later start goes through with the failure gone.
  rig.transport->failControlAt.clear();
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_TRUE(rig.device->isStarted());
  rig.device->close();
}

INSTANTIATE_TEST_SUITE_P(EachCommand, CANableStartFailure, testing::Values(0u, 1u, 2u, 3u, 4u));

TEST(CANableStart, ValidationErrors) {
  {
    Rig rig;
    // One byte short of the 40 that are needed.
    rig.transport->btConst.resize(39);
    EXPECT_THROW(
        {
          try {
            rig.device->start(CANBitrate::kbps500, CANMode::normal);
          } catch (const CANException& e) {
            EXPECT_EQ(e.error(), CANError::protocolError("malformed BT_CONST response"));
            // Rethrown so that EXPECT_THROW sees it; a start that does not throw at all fails
            // there too.
            throw;
          }
        },
        CANException);
    EXPECT_EQ(rig.transport->controls().size(), 2u);
  }
  {
    Rig rig;
    try {
      // 48,000,000 / 33,333 is not a whole number, so no prescaler and segment lengths give this
      // rate. The check needs the device's clock, which is why two commands have gone out before
      // the refusal.
      rig.device->start(CANBitrate::kbps33, CANMode::normal);
      FAIL();
    } catch (const CANException& e) {
      EXPECT_EQ(e.error(),
                CANError::bitrateNotSupported(CANBitrate::kbps33, "not realisable on this device's 48000000 Hz clock"));
    }
    EXPECT_EQ(rig.transport->controls().size(), 2u);
    EXPECT_FALSE(rig.device->isStarted());
  }
  {
    Rig rig;
    // A rate with a faster data phase is refused as well; here only the exception type is checked.
    EXPECT_THROW(rig.device->start(CANBitrate::fd500k2M, CANMode::normal), CANException);
  }
}

TEST(CANableStart, AModeTheFeatureBitsLackIsRefusedAfterBitTiming) {
  // Only bus error reporting is advertised; the bits for listen-only (0x1) and loopback (0x2) are
  // missing.
  Rig rig(0x00001000);
  for (CANMode mode : {CANMode::listenOnly, CANMode::loopback}) {
    try {
      rig.device->start(CANBitrate::kbps500, mode);
      FAIL();
    } catch (const CANException& e) {
      EXPECT_EQ(e.error(), CANError::modeNotSupported(mode, "the device's feature flags do not advertise it"));
    }
    const auto controls = rig.transport->controls();
    // The refusal comes after the timing was sent but before the reset and the start, so the
    // channel is not switched on in a mode it lacks.
    EXPECT_EQ(controls.back(), bitTiming500k);
    EXPECT_FALSE(rig.device->isStarted());
  }
  // The two refusals leave nothing behind that blocks a normal start.
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_TRUE(rig.device->isStarted());
  rig.device->close();
}

TEST(CANableStart, ASecondStartSendsNothingAndKeepsTheRate) {
  // Without the bus error bit a start announces itself with a notice, so a second start that did
  // real work would show up in the stream.
  Rig rig(0x00000013);
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_EQ(noticeOf(rig.nextEvent()), berrText);
  const auto sent = rig.transport->controls().size();
  // Asks for another rate and mode while running. The call returns without an error and changes
  // nothing, so a caller has to stop first to switch.
  rig.device->start(CANBitrate::kbps250, CANMode::listenOnly);
  EXPECT_EQ(rig.transport->controls().size(), sent);
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);
  EXPECT_EQ(rig.device->modeIsUnverifiable(), std::nullopt);
  EXPECT_EQ(rig.nextEvent(100ms), std::nullopt);  // no second notice
  rig.device->close();
}

// --- notices -------------------------------------------------------------------------------------

TEST(CANableNotices, BusErrorReportingMissing) {
  // Listen-only, loopback and timestamps are advertised, bus error reporting is not.
  Rig rig(0x00000013);
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_FALSE(rig.device->busErrorReporting());
  EXPECT_EQ(noticeOf(rig.nextEvent()), berrText);
  // Every start repeats it.
  rig.device->stop();
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_EQ(noticeOf(rig.nextEvent()), berrText);
  rig.device->close();
}

TEST(CANableNotices, UnverifiableModesBothNoticesBerrFirst) {
  Rig rig(0x00000013);
  rig.device->start(CANBitrate::kbps500, CANMode::listenOnly);
  // Set although the device advertises the mode: the bit alone does not prove that the firmware
  // obeys it.
  EXPECT_EQ(rig.device->modeIsUnverifiable(), CANMode::listenOnly);
  EXPECT_EQ(noticeOf(rig.nextEvent()), berrText);
  EXPECT_EQ(noticeOf(rig.nextEvent()),
            "listenOnly was requested and this device advertises it, but gs_usb firmware exists that advertises the "
            "bit and ignores it (measured on a 170 MHz STM32G4 board), and nothing on the USB link reports back "
            "which you have. If it is ignored here, this channel would acknowledge frames it is only meant to "
            "observe. Confirm with a second node if it matters");
  rig.device->stop();
  EXPECT_EQ(rig.device->modeIsUnverifiable(), std::nullopt);
  rig.device->close();
}

TEST(CANableNotices, LoopbackWithBusErrorReportingHasOneNotice) {
  Rig rig(allFeatures);
  rig.device->start(CANBitrate::kbps500, CANMode::loopback);
  EXPECT_TRUE(rig.device->busErrorReporting());
  EXPECT_EQ(noticeOf(rig.nextEvent()),
            "loopback was requested and this device advertises it, but gs_usb firmware exists that advertises the "
            "bit and ignores it (measured on a 170 MHz STM32G4 board), and nothing on the USB link reports back "
            "which you have. If it is ignored here, frames meant to stay internal would reach the bus. Confirm "
            "with a second node if it matters");
  EXPECT_EQ(rig.nextEvent(100ms), std::nullopt);
  rig.device->close();
}

TEST(CANableNotices, NormalModeWithAllFeaturesHasNone) {
  Rig rig(allFeatures);
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // Proves an absence, so it has to wait out the full 100 ms.
  EXPECT_EQ(rig.nextEvent(100ms), std::nullopt);
  rig.device->close();
}

// --- stop and close -------------------------------------------------------------------------------

TEST(CANableStopClose, StopEndsTheReadLoopBeforeTheQuiesceCommand) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // Without a read under way there might be nothing to cancel, and the log checked below would
  // lack its "read-cancelled" entry.
  ASSERT_TRUE(rig.transport->waitForReads(1));
  rig.device->stop();
  const auto log = rig.transport->log();
  ASSERT_GE(log.size(), 2u);
  // The receive loop has ended before the reset goes out. "out2" is the outgoing control transfer
  // with request 2, MODE.
  EXPECT_EQ(log[log.size() - 2], "read-cancelled");
  EXPECT_EQ(log.back(), "out2");
  EXPECT_EQ(rig.transport->controls().back(), modeReset);
  EXPECT_FALSE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitTiming(), std::nullopt);
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);  // kept
  // Stop on a stopped device: nothing.
  const auto sent = rig.transport->controls().size();
  rig.device->stop();
  EXPECT_EQ(rig.transport->controls().size(), sent);
  rig.device->close();
}

TEST(CANableStopClose, CloseQuiescesThenClosesAndFinishesTheStream) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  ASSERT_TRUE(rig.transport->waitForReads(1));
  rig.device->close();
  const auto log = rig.transport->log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"read-cancelled", "out2", "close"}));
  // A finished stream answers at once; the second is only an upper limit.
  EXPECT_EQ(rig.nextEvent(1s), std::nullopt);
  EXPECT_TRUE(rig.device->events()->isFinished());
  EXPECT_FALSE(rig.device->isStarted());
}

TEST(CANableStopClose, CloseOnANeverStartedDeviceStillQuiescesOnce) {
  Rig rig;
  rig.device->close();
  // Unlike stop(), close() sends the reset even if this object never started the channel.
  EXPECT_EQ(rig.transport->controls(), (std::vector<Control>{modeReset}));
  EXPECT_EQ(rig.transport->closeCount(), 1);
  EXPECT_EQ(rig.nextEvent(1s), std::nullopt);
  // A second close neither sends another reset nor closes the transport again, and a start after
  // it throws.
  rig.device->close();
  EXPECT_EQ(rig.transport->controls().size(), 1u);
  EXPECT_EQ(rig.transport->closeCount(), 1);
  EXPECT_THROW(rig.device->start(CANBitrate::kbps500, CANMode::normal), CANException);
}

TEST(CANableStopClose, AFailingQuiesceIsSwallowedAndTheTransportStillCloses) {
  Rig rig;
  // Position 0 is the first transfer of all, which on a device that was never started is close()'s
  // own reset.
  rig.transport->failControlAt.emplace(0, CANError::timedOut());
  EXPECT_NO_THROW(rig.device->close());
  EXPECT_EQ(rig.transport->closeCount(), 1);
}

TEST(CANableStopClose, DestructionCloses) {
  auto transport = std::make_shared<FakeCANableTransport>();
  transport->btConst = btConst(allFeatures);
  {
    CANableDevice device(transport);
    device.start(CANBitrate::kbps500, CANMode::normal);
    ASSERT_TRUE(transport->waitForReads(1));
  }
  // The test's own reference keeps the transport alive past the device, so the count can still be
  // read.
  EXPECT_EQ(transport->closeCount(), 1);
}

TEST(CANableStopClose, CloseDuringAStartStopsItBeforeTheNextCommand) {
  // The BT_CONST answer is held back until close has begun; start must then give up.
  struct SlowTransport : FakeCANableTransport {
    std::promise<void> release;
    // Initialised from `release`, so it has to be declared after it.
    std::shared_future<void> released = release.get_future().share();
    Bytes controlIn(std::uint8_t r, std::uint16_t v, std::uint16_t i, std::size_t n) override {
      // Waits before calling the base class, so the BT_CONST request is not recorded until it is
      // released. Until then the list of controls holds only the host format.
      released.wait();
      return FakeCANableTransport::controlIn(r, v, i, n);
    }
  };
  auto transport = std::make_shared<SlowTransport>();
  transport->btConst = btConst(allFeatures);
  CANableDevice device(transport);
  std::thread starter([&] { EXPECT_THROW(device.start(CANBitrate::kbps500, CANMode::normal), CANException); });
  // A recorded command shows that start() is already at work, so the close below arrives in the
  // middle of it.
  ASSERT_TRUE(eventually([&] { return !transport->controls().empty(); }));
  std::promise<pid_t> closerThread;
  std::thread closer([&] {
    closerThread.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    device.close();
  });
  // close() has marked the device as closing once it waits for the start to give the device up.
  ASSERT_TRUE(eventually([id = closerThread.get_future().get()] { return waitsOnALock(id); }));
  // Only now does start() get its answer. It then finds the device closing and throws before it
  // sends the bit timing.
  transport->release.set_value();
  starter.join();
  closer.join();
  EXPECT_FALSE(device.isStarted());
  EXPECT_EQ(transport->closeCount(), 1);
  // HOST_FORMAT, BT_CONST, then only close's MODE reset.
  EXPECT_EQ(transport->controls().size(), 3u);
}

// --- send ------------------------------------------------------------------------------------------

TEST(CANableSend, WritesHostFramesWithAdvancingEchoIDs) {
  Rig rig;
  CANFrame a(0x123, false, false, false, false, false, {0x01, 0x02});
  rig.device->send(a);
  // The same frame again, so the two buffers may differ only in their echo ID, 0 and then 1.
  rig.device->send(a);
  const auto sent = rig.transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], hostFrame(0, 0x123, {0x01, 0x02}));
  EXPECT_EQ(sent[1], hostFrame(1, 0x123, {0x01, 0x02}));
  EXPECT_EQ(rig.device->statistics()->txFrames, 2u);  // a stopped channel still writes
  rig.device->close();
}

TEST(CANableSend, RefusalsWriteNothingAndCountNothing) {
  Rig rig;
  try {
    rig.device->send(CANFrame(0x1), CANCore::CANSendOptions::loopback());
    FAIL();
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::notSupported("per-frame loopback; use the loopback mode at start instead"));
  }
  // The encoder's refusal uses up an echo ID; the loopback refusal does not.
  EXPECT_THROW(rig.device->send(CANFrame(0x800)), CANException);
  // Here the encoder succeeds and the transfer fails. The frame is not counted as sent, but its
  // echo ID is spent.
  rig.transport->sendError = CANError::timedOut();
  try {
    rig.device->send(CANFrame(0x1));
    FAIL();
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::timedOut());
  }
  rig.transport->sendError.reset();
  EXPECT_TRUE(rig.transport->sent().empty());
  EXPECT_EQ(rig.device->statistics()->txFrames, 0u);
  rig.device->send(CANFrame(0x1));
  ASSERT_EQ(rig.transport->sent().size(), 1u);
  // Echo ID 0 went to the refused 0x800, which lies above the largest 11-bit ID 0x7FF, and 1 to
  // the transfer that timed out. This frame therefore carries 2.
  EXPECT_EQ(rig.transport->sent()[0], hostFrame(2, 0x1, {}));
  rig.device->close();
}

// --- receive ---------------------------------------------------------------------------------------

TEST(CANableReceive, FramesPassTheFiltersAfterBeingCounted) {
  Rig rig(0x00001000);  // no timestamps, no listen/loopback
  rig.device->setFilters({CANCore::CANFilter::exact(0x100)});
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // An echo ID of 0xFFFFFFFF marks a frame received from the bus; other values return the ID of a
  // frame the host sent.
  Bytes buffer = hostFrame(0xFFFFFFFF, 0x100, {1});
  const Bytes rejected = hostFrame(0xFFFFFFFF, 0x200, {2});
  const Bytes echo = hostFrame(3, 0x100, {3});  // our own echo outside loopback: dropped, not counted
  buffer.insert(buffer.end(), rejected.begin(), rejected.end());
  // Only the four bytes of the echo ID. The decoder has to keep them until the rest arrives, or
  // later frames would be cut at the wrong place.
  buffer.insert(buffer.end(), echo.begin(), echo.begin() + 4);  // partial: completes with the next read
  rig.transport->push(buffer);
  rig.transport->push(Bytes(echo.begin() + 4, echo.end()));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  const auto first = rig.nextEvent();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<CANFrame>(*first), CANFrame(0x100, false, false, false, false, false, {1}));
  EXPECT_EQ(rig.nextEvent(50ms), std::nullopt);
  // Counts 0x100 and the filtered 0x200, but not the echo.
  EXPECT_EQ(rig.device->statistics()->rxFrames, 2u);
  rig.device->close();
}

TEST(CANableReceive, LoopbackDeliversEchoesMarkedTransmitAndUncounted) {
  Rig rig(allFeatures);
  rig.device->start(CANBitrate::kbps500, CANMode::loopback);
  ASSERT_TRUE(rig.nextEvent());  // the unverifiable-mode notice
  // Loopback start switches timestamps on, so the frame has to carry one and is 24 bytes long.
  rig.transport->push(hostFrame(0, 0x123, {9}, 77));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  const auto event = rig.nextEvent();
  ASSERT_TRUE(event);
  CANFrame expected(0x123, false, false, false, false, false, {9});
  expected.timestamp = 77;
  // The echo ID 0 is not the receive marker, so the frame is reported as one of our own.
  expected.isTransmit = true;
  EXPECT_EQ(std::get<CANFrame>(*event), expected);
  EXPECT_EQ(rig.device->statistics()->rxFrames, 0u);
  rig.device->close();
}

TEST(CANableReceive, StatusEventsAreCountedAndNeverFiltered) {
  Rig rig(allFeatures);
  rig.device->setFilters({CANCore::CANFilter::exact(0x100)});
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // In the CAN ID, 0x20000000 marks an error frame and 0x40 means bus-off. The filter set above
  // admits only 0x100, so the event arriving shows that it bypasses the filters.
  rig.transport->push(hostFrame(0xFFFFFFFF, 0x20000040, {0, 0, 0, 0, 0, 0, 0, 0}, 1));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  const auto event = rig.nextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANStatusEvent>(*event).busState, CANCore::CANBusState::busOff);
  EXPECT_EQ(rig.device->statistics()->busOffs, 1u);
  rig.device->close();
}

TEST(CANableReceive, DebugDumpLinePerBuffer) {
  Rig rig(0x00001000);
  ::setenv("CANABLE_DEBUG_RX", "", 1);
  // Being set is enough, even to an empty value. The variable is removed right after start(), so
  // the choice holds for the whole run and is not looked up again for each buffer.
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  ::unsetenv("CANABLE_DEBUG_RX");
  // Three bytes are no complete frame; the dump shows raw buffers, whether or not they decode.
  rig.transport->push(Bytes{0x01, 0xAB, 0xFF});
  rig.transport->push(Bytes{});
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  // Closing ends the receive loop, so no line can still be on its way when the list is read.
  rig.device->close();
  EXPECT_EQ(rig.dump.lines(), (std::vector<std::string>{"RX[3] 01 AB FF\n", "RX[0] \n"}));
}

TEST(CANableReceive, NoDumpWithoutTheVariable) {
  Rig rig(0x00001000);
  ::unsetenv("CANABLE_DEBUG_RX");
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(Bytes{0x01});
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  rig.device->close();
  EXPECT_TRUE(rig.dump.lines().empty());
}

TEST(CANableReceive, ASlowConsumerKeepsTheNewest1024Events) {
  Rig rig(0x00001000);
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  constexpr std::uint32_t total = 1100;
  // 1100 is below 0x7FF, so each frame has an ID of its own and a gap or swap would be visible.
  for (std::uint32_t i = 0; i < total; ++i) rig.transport->push(hostFrame(0xFFFFFFFF, i & 0x7FF, {}));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  // The newest 1024 events: the newest frames in order, and one report that frames were lost
  // (which itself took a frame's place).
  std::vector<std::uint32_t> ids;
  int reports = 0;
  for (int i = 0; i < 1024; ++i) {
    const auto event = rig.nextEvent(1s);
    ASSERT_TRUE(event) << i;
    if (const auto* frame = std::get_if<CANFrame>(&*event)) {
      ids.push_back(frame->id);
    } else {
      EXPECT_TRUE(std::get<CANCore::CANStatusEvent>(*event).receiveOverrun);
      ++reports;
    }
  }
  EXPECT_EQ(reports, 1);
  std::vector<std::uint32_t> newest;
  // Of the 1024 places one holds the loss report, which leaves 1023 frames: those numbered 77 to
  // 1099.
  for (std::uint32_t i = total - 1023; i < total; ++i) newest.push_back(i & 0x7FF);
  EXPECT_EQ(ids, newest);
  EXPECT_EQ(rig.nextEvent(50ms), std::nullopt);
  // Frames are counted on arrival, so the dropped ones are included.
  EXPECT_EQ(rig.device->statistics()->rxFrames, total);
  // Every event the stream dropped counts as an overrun.
  EXPECT_EQ(rig.device->statistics()->overruns, total + 1 - 1024);
  rig.device->close();
}

TEST(CANableReceive, DisconnectionEndsTheStreamButTheDeviceStaysStarted) {
  Rig rig(0x00001000);
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(hostFrame(0xFFFFFFFF, 0x5, {5}));
  // Queued behind the frame, which must still be delivered before the stream ends.
  rig.transport->push(CANError::disconnected());
  ASSERT_TRUE(rig.nextEvent());
  EXPECT_EQ(rig.nextEvent(5s), std::nullopt);
  EXPECT_TRUE(rig.device->events()->isFinished());
  // Losing the adapter ends only the receive side; the device counts as started until stop() is
  // called, which has to cope with a loop that has already ended.
  EXPECT_TRUE(rig.device->isStarted());
  rig.device->stop();
  rig.device->close();
}

TEST(CANableReceive, OtherReadErrorsAreRetriedWithBackoff) {
  // Declared before the rig so that it outlives the device, whose pause hook points to it.
  PauseRecorder pauses(6);
  Rig rig(0x00001000, &pauses);
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(CANError::transferFailed(-1));  // a single error: read again at once
  rig.transport->push(hostFrame(0xFFFFFFFF, 0x5, {5}));
  ASSERT_TRUE(rig.nextEvent());
  // A transport that keeps failing the same way is polled with growing pauses, not in a busy loop.
  rig.transport->setRepeatReadError(CANError::transferFailed(-1));
  ASSERT_TRUE(pauses.waitFor(6));
  // Each pause doubles the one before. The sixth holds the loop, so the list cannot grow between
  // the wait and this comparison.
  EXPECT_EQ(pauses.delays(), (std::vector<std::chrono::milliseconds>{1ms, 2ms, 4ms, 8ms, 16ms, 32ms}));
  EXPECT_FALSE(rig.device->events()->isFinished());
  rig.device->close();  // the back-off wait ends at once
}

// --- queries ---------------------------------------------------------------------------------------

TEST(CANableQueries, StatisticsBeforeTheFirstStart) {
  Rig rig;
  const auto stats = rig.device->statistics();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->rxFrames, 0u);
  EXPECT_EQ(stats->txFrames, 0u);
  EXPECT_EQ(rig.device->capabilities(), CANableDevice::deviceCapabilities());
  EXPECT_EQ(CANableDevice::deviceCapabilities(),
            CANCore::CANChannelCapabilities(true, false, {CANMode::normal, CANMode::listenOnly, CANMode::loopback},
                                            CANCore::CANFilterSupport::software, true));
  rig.device->close();
}

TEST(CANableQueries, SupportedRates) {
  const std::vector<CANBitrate> candidates = CANBitrate::standardRates();
  {
    Rig rig;
    // Position 1 is the BT_CONST request. Without the device's limits nothing can be ruled out, so
    // the candidates come back unfiltered and no error is thrown.
    rig.transport->failControlAt.emplace(1, CANError::timedOut());
    EXPECT_EQ(rig.device->supportedRates(candidates), candidates);
    rig.device->close();
  }
  {
    Rig rig;
    std::vector<CANBitrate> withFD = candidates;
    withFD.push_back(CANBitrate::fd500k2M);
    const auto supported = rig.device->supportedRates(withFD);
    // 48 MHz: 95238, 83333, 47619 and 33333 bit/s do not divide; FD never.
    EXPECT_EQ(supported, (std::vector<CANBitrate>{CANBitrate::kbps1000, CANBitrate::kbps800, CANBitrate::kbps500,
                                                  CANBitrate::kbps250, CANBitrate::kbps125, CANBitrate::kbps100,
                                                  CANBitrate::kbps50, CANBitrate::kbps20, CANBitrate::kbps10,
                                                  CANBitrate::kbps5}));
    // The answer stays cached: a later failing BT_CONST does not matter.
    const auto asked = rig.transport->controls().size();
    // `asked` is the position of the next transfer. The start below sends the host format there
    // and BT_CONST one later, which is the one that fails.
    rig.transport->failControlAt.emplace(asked + 1, CANError::timedOut());
    EXPECT_THROW(rig.device->start(CANBitrate::kbps500, CANMode::normal), CANException);
    EXPECT_EQ(rig.device->supportedRates(withFD), supported);
    rig.device->close();
  }
  {
    Rig rig;
    // No timing can be worked out from a clock of 0 Hz, so the answer is treated like a missing
    // one and the candidates come back unchanged.
    rig.transport->btConst = btConst(allFeatures, 0);
    EXPECT_EQ(rig.device->supportedRates(candidates), candidates);
    rig.device->close();
  }
}

}  // namespace
