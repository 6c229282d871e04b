/*
 * Runs a KorlanDevice against a scripted transport and checks what reaches the adapter and what
 * comes back out. Start, stop, close and filter calls are judged by the exact command bytes and by
 * the transport's log, which shows the order of writes, replies, drains and cancelled reads.
 * Received data is pushed into the transport, picked up by the device's read loop and taken from
 * its event stream. That loop runs alongside the test, so tests wait for a read or for the script
 * to drain before they stop the device or look at results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CANCore/CANError.h"
#include "Concurrency/AsyncStream.h"
#include "DeviceTestSupport.h"
#include "FakeKorlanTransport.h"
#include "Korlan/KorlanDevice.h"
#include "KorlanTestSupport.h"

namespace {

using namespace std::chrono_literals;
using CANCore::CANBitrate;
using CANCore::CANBusState;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFilter;
using CANCore::CANFrame;
using CANCore::CANMode;
using CANCore::CANStatusEvent;
using Korlan::KorlanDevice;
using KorlanTesting::Bytes;
using KorlanTesting::FakeKorlanTransport;
using KorlanTesting::hex;
using KorlanTesting::rxFrame;
using KorlanTesting::rxStatus;

// Byte 2 is the command code: 3 closes, 2 opens and 5 sets the filter. These are the numbers after
// "cmd" in the transport's log.
const Bytes closeCommand = hex("11 00 03 00 00 00 00 00 00 00 00 00 00 00 00 22");
const Bytes acceptAll = hex("11 00 05 00 00 00 00 00 00 00 00 00 00 00 00 22");
// The identifier is in bytes 5 to 8 and the mask in bytes 9 to 12, both with the high byte first.
const Bytes filter123 = hex("11 00 05 00 00 00 00 01 23 00 00 07 FF 00 00 22");
// Byte 13 carries the mode flags. The bytes before it hold the timing for 500 kbit/s: 0D 02 01 are
// the segments 13, 2 and 1, and 00 04 is the prescaler 4.
Bytes open500k(std::uint8_t flags) {
  Bytes b = hex("11 00 02 09 00 0D 02 01 00 04 00 00 00 08 00 22");
  b[13] = flags;
  return b;
}
// The log of a start in which nothing goes wrong. There is one drain because the fake has no stale
// reply left to hand out. The read loop adds no entry while its read is waiting.
const std::vector<std::string> startLog{"cmd3", "reply", "drain", "cmd2", "reply", "cmd5", "reply"};

// The device is declared last so that it is destroyed first. Its destructor closes the transport,
// and its debug output goes to the dump, so both must still exist then.
struct Rig {
  std::shared_ptr<FakeKorlanTransport> transport = std::make_shared<FakeKorlanTransport>();
  AdapterTesting::DebugDump dump;
  std::unique_ptr<KorlanDevice> device;

  Rig() { make(); }
  void make() {
    AdapterChannel::AdapterEnvironment environment;
    environment.debugSink = dump.sink();
    device = std::make_unique<KorlanDevice>(transport, environment);
  }
  // An empty result means either that the wait ran out or that the stream has finished; tests that
  // care which also check isFinished().
  std::optional<CANEvent> nextEvent(std::chrono::milliseconds wait = 5s) {
    return device->events()->next(std::chrono::steady_clock::now() + wait);
  }
  // Returns the error a failing start throws. If start succeeds, the test is marked as failed and
  // a placeholder error is returned, since the caller needs a value to compare.
  CANError startError(CANBitrate rate, CANMode mode = CANMode::normal) {
    try {
      device->start(rate, mode);
    } catch (const CANException& e) {
      return e.error();
    }
    ADD_FAILURE() << "started";
    return CANError::deviceNotFound();
  }
};

// --- start ---------------------------------------------------------------------------------------

struct ModeCase {
  // The name becomes part of the generated test name, where googletest accepts only letters,
  // digits and underscores, hence "listen_only". PrintTo makes a failure show that name instead of
  // the raw bytes of the struct.
  const char* name;
  CANMode mode;
  std::uint8_t flags;
  friend void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }
};

class KorlanStartSequence : public testing::TestWithParam<ModeCase> {};

TEST_P(KorlanStartSequence, CloseDrainOpenThenTheFilterByteForByte) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, GetParam().mode);
  EXPECT_EQ(rig.transport->commands(), (std::vector<Bytes>{closeCommand, open500k(GetParam().flags), acceptAll}));
  EXPECT_EQ(rig.transport->log(), startLog);
  EXPECT_TRUE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);
  // The clock of 32,000,000 divided by 4 gives 8,000,000 quanta a second. Segments of 13 and 2
  // plus CAN's one synchronisation quantum make 16 per bit, hence 500,000 bit/s.
  EXPECT_EQ(rig.device->bitTiming(), CANCore::CANBitTiming(CANCore::CANBitTimingSegments{32000000, 4, 13, 2, 1}));
  // The first read is issued by the loop, possibly after start has returned, so its length can be
  // checked only once it has been seen.
  ASSERT_TRUE(rig.transport->waitForReads(1));
  EXPECT_EQ(rig.transport->lastReadLength(), 64u);
  rig.device->close();
}

// The flag byte is 8 in every mode, plus 1 for listen-only or 2 for loopback.
INSTANTIATE_TEST_SUITE_P(EveryMode, KorlanStartSequence,
                         testing::Values(ModeCase{"normal", CANMode::normal, 8},
                                         ModeCase{"listen_only", CANMode::listenOnly, 9},
                                         ModeCase{"loopback", CANMode::loopback, 10}),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// The rate is looked up before the close command goes out, so a refused rate leaves the adapter as
// it was.
TEST(KorlanStart, RatesWithoutATimingEntrySendNothing) {
  for (const CANBitrate& rate : {CANBitrate::kbps83, CANBitrate::fd500k2M, CANBitrate::kbps5}) {
    Rig rig;
    const CANError error = rig.startError(rate);
    EXPECT_EQ(error, CANError::bitrateNotSupported(rate, "the Korlan USB2CAN driver has no timing for this rate"));
    EXPECT_EQ(error.reason, "the Korlan USB2CAN driver has no timing for this rate");
    EXPECT_TRUE(rig.transport->commands().empty());
    EXPECT_FALSE(rig.device->isStarted());
    rig.device->close();
  }
}

// A successful start at 250 kbit/s comes first, to show that a refused open keeps the previous
// rate and does not store the requested one. The bit timing belongs to a running channel and stays
// empty.
TEST(KorlanStart, TheOpenReplyMustAccept) {
  struct Case {
    const char* name;
    FakeKorlanTransport::Reply reply;
  };
  // An acceptance has 0 in byte 3, and the first case has 1 there. The others are too short or
  // lack the leading 0x11, and must count as refusals and not be read out of bounds.
  const std::vector<Case> cases{
      {"refused", hex("11 00 02 01 00 00 00 00 00 00 00 00 00 00 00 22")},
      {"three bytes", hex("11 00 02")},
      {"no start marker", hex("10 00 02 00 00 00 00 00 00 00 00 00 00 00 00 22")},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.device->start(CANBitrate::kbps250, CANMode::normal);  // a rate to keep
    ASSERT_TRUE(rig.transport->waitForReads(1));
    rig.device->stop();
    rig.transport->replyFor[0x02] = c.reply;
    EXPECT_EQ(rig.startError(CANBitrate::kbps500), CANError::protocolError("device rejected OPEN command")) << c.name;
    EXPECT_FALSE(rig.device->isStarted()) << c.name;
    EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps250) << c.name;
    EXPECT_EQ(rig.device->bitTiming(), std::nullopt) << c.name;
    const auto log = rig.transport->log();
    EXPECT_EQ(log.back(), "reply") << c.name;  // nothing after the open reply: no filter, no read loop
    EXPECT_EQ(rig.transport->reads(), 1) << c.name;  // only the first start's loop read
    rig.device->close();
  }
}

TEST(KorlanStart, FailureInjectedAtEachCommand) {
  struct Case {
    const char* name;
    // Writes are counted from the first command of the device, and start sends three, so index 99
    // is never reached.
    std::size_t failingWrite;                         // 0 close, 1 open, 2 filter; 99: none
    std::optional<std::uint8_t> failingReplyTo;       // the command whose reply read fails
    std::optional<CANError> thrown;                   // what start throws; nothing: it starts
    std::vector<std::string> log;
  };
  const CANError broken = CANError::transferFailed(-7);
  // Only the open command decides whether start succeeds; failures of the close and filter
  // commands are swallowed. A failed write is still logged, but no "reply" follows it, because
  // waiting for an answer to a command that was not sent would cost a time-out. After a failed
  // open there is no "cmd5".
  const std::vector<Case> cases{
      {"close write", 0, std::nullopt, std::nullopt, {"cmd3", "drain", "cmd2", "reply", "cmd5", "reply"}},
      {"close reply", 99, 0x03, std::nullopt, startLog},
      {"open write", 1, std::nullopt, broken, {"cmd3", "reply", "drain", "cmd2"}},
      {"open reply", 99, 0x02, broken, {"cmd3", "reply", "drain", "cmd2", "reply"}},
      {"filter write", 2, std::nullopt, std::nullopt, {"cmd3", "reply", "drain", "cmd2", "reply", "cmd5"}},
      {"filter reply", 99, 0x05, std::nullopt, startLog},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.failingWrite != 99) rig.transport->failCommandAt.emplace(c.failingWrite, broken);
    if (c.failingReplyTo) rig.transport->replyFor[*c.failingReplyTo] = FakeKorlanTransport::Reply(broken);
    if (c.thrown) {
      EXPECT_EQ(rig.startError(CANBitrate::kbps500), *c.thrown) << c.name;
      EXPECT_FALSE(rig.device->isStarted()) << c.name;
      // No start has succeeded on this device, so there is no earlier rate to fall back on.
      EXPECT_EQ(rig.device->bitrate(), std::nullopt) << c.name;
      EXPECT_EQ(rig.transport->reads(), 0) << c.name;
    } else {
      EXPECT_NO_THROW(rig.device->start(CANBitrate::kbps500, CANMode::normal)) << c.name;
      EXPECT_TRUE(rig.device->isStarted()) << c.name;
      EXPECT_TRUE(rig.transport->waitForReads(1)) << c.name;
    }
    // Comparing the log after the wait for a read is sound because a waiting read logs nothing.
    EXPECT_EQ(rig.transport->log(), c.log) << c.name;
    rig.device->close();
  }
}

TEST(KorlanStart, SilenceFailsOnlyTheOpenCommand) {
  {
    Rig rig;  // the adapter never answers the close command: start goes on
    // An entry holding nullopt queues no reply at all, so the reply read fails with timedOut. A
    // missing entry would queue the default acceptance.
    rig.transport->replyFor[0x03] = std::nullopt;
    rig.device->start(CANBitrate::kbps500, CANMode::normal);
    EXPECT_TRUE(rig.device->isStarted());
    rig.device->close();
  }
  {
    Rig rig;
    rig.transport->replyFor[0x02] = std::nullopt;
    // The time-out reaches the caller as it is and is not turned into the "device rejected"
    // protocol error.
    EXPECT_EQ(rig.startError(CANBitrate::kbps500), CANError::timedOut());
    EXPECT_FALSE(rig.device->isStarted());
    rig.device->close();
  }
}

TEST(KorlanStart, StaleRepliesAreDrainedBeforeOpen) {
  const Bytes refusal = hex("11 00 05 01 00 00 00 00 00 00 00 00 00 00 00 22");
  {
    // A late refusal of an earlier command must not be taken for the open command's answer.
    Rig rig;
    // The reply read after the close command takes this refusal. The drain then meets the queued
    // failure and the acceptance of the close command, and a failing drain read must not make
    // start fail.
    rig.transport->queueStaleReply(refusal);
    rig.transport->queueStaleReply(CANError::transferFailed(-1));
    rig.device->start(CANBitrate::kbps500, CANMode::normal);
    EXPECT_TRUE(rig.device->isStarted());
    rig.device->close();
  }
  {
    // Nor a late acceptance for the answer of an adapter that refuses to open.
    Rig rig;
    // Both acceptances are older than the open command. If one were left in the queue, it would be
    // read as the answer to open and hide the refusal set below.
    rig.transport->queueStaleReply(FakeKorlanTransport::accepting(0x05));
    rig.transport->queueStaleReply(FakeKorlanTransport::accepting(0x05));
    rig.transport->replyFor[0x02] = refusal;
    EXPECT_EQ(rig.startError(CANBitrate::kbps500), CANError::protocolError("device rejected OPEN command"));
    rig.device->close();
  }
  {
    // An adapter that keeps answering cannot hold the start forever.
    Rig rig;
    // The close command's reply read takes one refusal, leaving 99 and the close command's own
    // acceptance. The drain stops at its limit, so open reads another stale refusal and start
    // throws. This setup needs a limit below 99.
    for (int i = 0; i < 100; ++i) rig.transport->queueStaleReply(refusal);
    EXPECT_THROW(rig.device->start(CANBitrate::kbps500, CANMode::normal), CANException);
    const auto log = rig.transport->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "drain"), KorlanDevice::staleReplyLimit);
    rig.device->close();
  }
}

TEST(KorlanStart, ASecondStartSendsNothingAndKeepsTheRate) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  const auto sent = rig.transport->commands().size();
  // Rate and mode are ignored while the device is started; changing them takes a stop first.
  rig.device->start(CANBitrate::kbps250, CANMode::listenOnly);
  EXPECT_EQ(rig.transport->commands().size(), sent);
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);
  rig.device->close();
}

// --- the hardware filter --------------------------------------------------------------------------

TEST(KorlanFilters, OneFilterSetBeforeStartGoesToTheAdapter) {
  Rig rig;
  rig.device->setFilters({CANFilter{0x123, 0x7FF, false, false}});
  EXPECT_TRUE(rig.transport->commands().empty());  // stopped: the adapter is not touched
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_EQ(rig.transport->commands(), (std::vector<Bytes>{closeCommand, open500k(8), filter123}));
  rig.device->close();
}

TEST(KorlanFilters, EveryStartReprogramsSoNoEarlierFilterSurvives) {
  Rig rig;
  rig.device->setFilters({CANFilter{0x123, 0x7FF, false, false}});
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.device->stop();
  // The empty list still leads to a filter command at the next start. Without it the adapter could
  // go on passing only 0x123.
  rig.device->setFilters({});
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  const auto commands = rig.transport->commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), acceptAll);
  rig.device->close();
}

TEST(KorlanFilters, WhileStartedTheAdapterGetsWhatItCanExpress) {
  struct Case {
    const char* name;
    std::vector<CANFilter> filters;
    Bytes command;
  };
  // The adapter takes a single filter that is not inverted. Anything else opens it fully, and the
  // software filter does the selection, so no wanted frame is lost in hardware. For an extended
  // filter byte 3 is 1, and identifier 0x18DAF110 is sent as 18 DA F1 10.
  const std::vector<Case> cases{
      {"one standard", {CANFilter{0x123, 0x7FF, false, false}}, filter123},
      {"one extended", {CANFilter{0x18DAF110, 0x1FFFFF00, true, false}}, hex("11 00 05 01 00 18 DA F1 10 1F FF FF 00 00 00 22")},
      {"two", {CANFilter::exact(0x100), CANFilter::exact(0x200)}, acceptAll},
      {"one inverted", {CANFilter{0x100, 0x7FF, false, true}}, acceptAll},
      {"none", {}, acceptAll},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.device->start(CANBitrate::kbps500, CANMode::normal);
    // This empties the log but not the recorded commands, which is why the command check looks at
    // the last one.
    rig.transport->clearLog();
    rig.device->setFilters(c.filters);
    EXPECT_EQ(rig.transport->commands().back(), c.command) << c.name;
    EXPECT_EQ(rig.transport->log(), (std::vector<std::string>{"cmd5", "reply"})) << c.name;
    rig.device->close();
  }
}

TEST(KorlanFilters, TheSoftwareFilterStillAppliesTheWholeList) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.device->setFilters({CANFilter::exact(0x100), CANFilter::exact(0x200)});  // adapter: accept all
  // Three frames of 21 bytes are already 63, so with the status message the data exceeds one
  // 64-byte read and the rest arrives with the next.
  rig.transport->push(KorlanTesting::concat(
      {rxFrame(0x100, 0, {1}, 1), rxFrame(0x150, 0, {2}, 2), rxFrame(0x200, 0, {3}, 3), rxStatus(4, 0, 0, 4)}));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  std::vector<std::uint32_t> ids;
  int statuses = 0;
  // The stream stays open, so the loop ends when 50 ms pass without an event.
  while (auto event = rig.nextEvent(50ms)) {
    if (const auto* frame = std::get_if<CANFrame>(&*event)) ids.push_back(frame->id);
    else ++statuses;
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x100, 0x200}));
  EXPECT_EQ(statuses, 1);  // status events are never filtered
  EXPECT_EQ(rig.device->statistics()->rxFrames, 3u);  // counted before the filter
  rig.device->close();
}

TEST(KorlanFilters, FailuresNeverSurfaceAndStoppedOrClosedDevicesAreNotTouched) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // Start used writes 0 to 2, so index 3 is the write of the next setFilters call.
  rig.transport->failCommandAt.emplace(3, CANError::timedOut());
  EXPECT_NO_THROW(rig.device->setFilters({CANFilter::exact(0x1)}));
  rig.transport->replyFor[0x05] = FakeKorlanTransport::Reply(CANError::timedOut());
  EXPECT_NO_THROW(rig.device->setFilters({CANFilter::exact(0x2)}));
  // Three commands from start and two from the filter changes; the fake records a command before
  // it fails it.
  EXPECT_EQ(rig.transport->commands().size(), 5u);
  rig.device->stop();
  const auto afterStop = rig.transport->commands().size();
  rig.device->setFilters({CANFilter::exact(0x3)});
  EXPECT_EQ(rig.transport->commands().size(), afterStop);
  rig.device->close();
  rig.device->setFilters({CANFilter::exact(0x4)});
  // The stop made it six commands and the close makes it seven. Close sends its command even when
  // the device is already stopped, and neither setFilters call after the stop adds one.
  EXPECT_EQ(rig.transport->commands().size(), afterStop + 1);  // only close's close command
}

TEST(KorlanFilters, AFilterChangeDuringStartEndsWithTheNewList) {
  // Start is held inside its own filter command (it has read the old list); a new list set
  // meanwhile must reach the adapter once start is done.
  struct GatedTransport : FakeKorlanTransport {
    // Guards both flags below. The gate is passed before the base class takes its own mutex, so
    // the fake is not locked while start is held.
    std::mutex gateLock;
    std::condition_variable gate;
    bool holding = false;
    bool released = false;
    void sendCommand(std::span<const std::uint8_t> data) override {
      if (data.size() > 2 && data[2] == 0x05) {
        std::unique_lock lock(gateLock);
        if (!released) {
          holding = true;
          gate.notify_all();
          // Waiting on the flag copes with spurious wake-ups. It is never reset, so later filter
          // commands pass straight through.
          gate.wait(lock, [&] { return released; });
        }
      }
      FakeKorlanTransport::sendCommand(data);
    }
  };
  auto transport = std::make_shared<GatedTransport>();
  KorlanDevice device(transport);
  device.setFilters({CANFilter{0x123, 0x7FF, false, false}});
  // Start blocks at the gate, so it needs a thread of its own while the test goes on.
  std::thread starter([&] { device.start(CANBitrate::kbps500, CANMode::normal); });
  {
    std::unique_lock lock(transport->gateLock);
    ASSERT_TRUE(transport->gate.wait_for(lock, 10s, [&] { return transport->holding; }));
  }
  // This call may get going before or after the gate opens. Either way the last command must be
  // the accept-all of the new, empty list, not the older 0x123 filter.
  std::thread changer([&] { device.setFilters({}); });
  {
    std::lock_guard lock(transport->gateLock);
    transport->released = true;
  }
  transport->gate.notify_all();
  starter.join();
  changer.join();
  EXPECT_EQ(transport->commands().back(), acceptAll);
  device.close();
}

// --- stop and close --------------------------------------------------------------------------------

TEST(KorlanStopClose, StopEndsTheReadLoopBeforeTheCloseCommand) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // Without a read in progress there would be nothing to cancel, and the "read-cancelled" entry
  // expected below could be missing.
  ASSERT_TRUE(rig.transport->waitForReads(1));
  rig.transport->clearLog();
  rig.device->stop();
  EXPECT_EQ(rig.transport->log(), (std::vector<std::string>{"read-cancelled", "cmd3", "reply"}));
  EXPECT_EQ(rig.transport->commands().back(), closeCommand);
  EXPECT_FALSE(rig.device->isStarted());
  // Stopping clears the timing but keeps the rate, and a second stop sends nothing.
  EXPECT_EQ(rig.device->bitTiming(), std::nullopt);
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);
  rig.transport->clearLog();
  rig.device->stop();
  EXPECT_TRUE(rig.transport->log().empty());
  rig.device->close();
}

TEST(KorlanStopClose, CloseQuiescesThenClosesAndFinishesTheStream) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  ASSERT_TRUE(rig.transport->waitForReads(1));
  rig.transport->clearLog();
  rig.device->close();
  // Same order as for a stop, with the transport closed last, because the close command still
  // needs the pipe.
  EXPECT_EQ(rig.transport->log(), (std::vector<std::string>{"read-cancelled", "cmd3", "reply", "close"}));
  EXPECT_EQ(rig.nextEvent(1s), std::nullopt);
  EXPECT_TRUE(rig.device->events()->isFinished());
  EXPECT_FALSE(rig.device->isStarted());
}

TEST(KorlanStopClose, CloseOnANeverStartedDeviceRunsOnce) {
  Rig rig;
  rig.device->close();
  // Close sends the close command even to a device that was never started. A second close adds
  // nothing, and a closed device cannot be started again.
  EXPECT_EQ(rig.transport->log(), (std::vector<std::string>{"cmd3", "reply", "close"}));
  EXPECT_EQ(rig.transport->commands(), (std::vector<Bytes>{closeCommand}));
  EXPECT_TRUE(rig.device->events()->isFinished());
  rig.device->close();
  EXPECT_EQ(rig.transport->log().size(), 3u);
  EXPECT_EQ(rig.transport->closeCount(), 1);
  EXPECT_THROW(rig.device->start(CANBitrate::kbps500, CANMode::normal), CANException);
}

TEST(KorlanStopClose, AFailingCloseCommandReadsNoReplyAndTheTransportStillCloses) {
  Rig rig;
  // Index 0 is the close command, as nothing was sent before it. The write fails, so no reply is
  // awaited, and the error must not escape from close.
  rig.transport->failCommandAt.emplace(0, CANError::disconnected());
  EXPECT_NO_THROW(rig.device->close());
  EXPECT_EQ(rig.transport->log(), (std::vector<std::string>{"cmd3", "close"}));
  EXPECT_EQ(rig.transport->closeCount(), 1);
}

TEST(KorlanStopClose, DestructionCloses) {
  // The test keeps its own reference to the transport so that it can count the closes after the
  // device is gone.
  auto transport = std::make_shared<FakeKorlanTransport>();
  {
    KorlanDevice device(transport);
    device.start(CANBitrate::kbps500, CANMode::normal);
    ASSERT_TRUE(transport->waitForReads(1));
  }
  EXPECT_EQ(transport->closeCount(), 1);
}

// --- send -----------------------------------------------------------------------------------------

TEST(KorlanSend, WritesTransmitMessagesAndCountsThem) {
  Rig rig;
  rig.device->send(CANFrame(0x123, false, false, false, false, false, {0x11, 0x22}));
  rig.device->send(CANFrame(0x1ABCDE, true, true));
  // In the second message 03 is extended plus remote, and 0x1ABCDE fills the four identifier bytes
  // as 00 1A BC DE.
  EXPECT_EQ(rig.transport->messages(), (std::vector<Bytes>{hex("55 00 00 00 01 23 02 11 22 00 00 00 00 00 00 AA"),
                                                           hex("55 03 00 1A BC DE 00 00 00 00 00 00 00 00 00 AA")}));
  EXPECT_EQ(rig.device->statistics()->txFrames, 2u);  // a stopped channel still writes
  EXPECT_TRUE(rig.transport->commands().empty());     // frames never go down the command pipe
  rig.device->close();
}

TEST(KorlanSend, RefusalsWriteNothingAndCountNothing) {
  Rig rig;
  struct Case {
    const char* name;
    CANFrame frame;
    CANCore::CANSendOptions options;
    CANError error;
  };
  CANFrame fd(0x1);
  fd.isFD = true;
  // The loopback option is refused for a frame that is otherwise valid; the other two refusals
  // carry the same texts as the encoder's.
  const std::vector<Case> cases{
      {"loopback option", CANFrame(0x1), CANCore::CANSendOptions::loopback(),
       CANError::notSupported("per-frame loopback; use the loopback mode at start instead")},
      {"fd", fd, {}, CANError::notSupported("Korlan USB2CAN cannot transmit CAN FD frames")},
      {"identifier", CANFrame(0x800), {}, CANError::invalidFrame("id 0x800 out of range for 11-bit identifier")},
  };
  for (const auto& c : cases) {
    try {
      rig.device->send(c.frame, c.options);
      ADD_FAILURE() << c.name;
    } catch (const CANException& e) {
      EXPECT_EQ(e.error(), c.error) << c.name;
      EXPECT_EQ(e.error().reason, c.error.reason) << c.name;
    }
  }
  // Now the frame is valid and the transport fails. The caller gets the transport's error
  // unchanged, and the transmit count grows only after a successful write.
  rig.transport->sendError = CANError::disconnected();
  try {
    rig.device->send(CANFrame(0x1));
    ADD_FAILURE();
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::disconnected());
  }
  EXPECT_TRUE(rig.transport->messages().empty());
  EXPECT_EQ(rig.device->statistics()->txFrames, 0u);
  rig.device->close();
}

// --- receive --------------------------------------------------------------------------------------

TEST(KorlanReceive, FramesAndStatusEventsInStreamOrder) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  const Bytes stream = KorlanTesting::concat(
      {rxFrame(0x123, 0x00, {0xDE, 0xAD}, 1), rxStatus(4, 255, 3, 2), rxStatus(4, 255, 3, 3), rxFrame(0x456, 0x01, {}, 4)});
  // Split inside the second message.
  rig.transport->push(Bytes(stream.begin(), stream.begin() + 30));
  rig.transport->push(Bytes(stream.begin() + 30, stream.end()));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  auto event = rig.nextEvent();
  ASSERT_TRUE(event);
  CANFrame first(0x123, false, false, false, false, false, {0xDE, 0xAD});
  first.timestamp = 1000;
  EXPECT_EQ(std::get<CANFrame>(*event), first);
  event = rig.nextEvent();
  ASSERT_TRUE(event);
  const auto& busOff = std::get<CANStatusEvent>(*event);
  EXPECT_EQ(busOff.kind, CANStatusEvent::Kind::error);
  EXPECT_EQ(busOff.busState, CANBusState::busOff);
  // rxStatus takes the transmit counter first, so 255 and 3 arrive as txErrors and rxErrors.
  EXPECT_EQ(busOff.txErrors, 255);
  EXPECT_EQ(busOff.rxErrors, 3);
  event = rig.nextEvent();  // the repeated bus-off yields nothing
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANFrame>(*event).id, 0x456u);
  EXPECT_FALSE(std::get<CANFrame>(*event).isTransmit);
  EXPECT_EQ(rig.nextEvent(50ms), std::nullopt);
  const auto stats = rig.device->statistics();
  EXPECT_EQ(stats->rxFrames, 2u);
  // The repeated status yields no event and is not counted as another bus-off either.
  EXPECT_EQ(stats->busOffs, 1u);
  rig.device->close();
}

TEST(KorlanReceive, EveryStartBeginsWithAFreshDecoder) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  const Bytes message = rxFrame(0x10, 0, {1}, 1);
  // Leaves the decoder with a known bus state and 10 of the 21 bytes of a frame. Either would show
  // after the restart if the decoder were kept: the frame would be completed, or the second status
  // would be dropped as a repeat.
  rig.transport->push(KorlanTesting::concat({rxStatus(0, 0, 0, 1), Bytes(message.begin(), message.begin() + 10)}));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  ASSERT_TRUE(rig.nextEvent());  // the first status of a decoder always reports
  rig.device->stop();
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // The tail of the old half message is not completed, and the same status reports again.
  rig.transport->push(KorlanTesting::concat({Bytes(message.begin() + 10, message.end()), rxStatus(0, 0, 0, 2)}));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  const auto event = rig.nextEvent();
  ASSERT_TRUE(event);
  // The first event after the restart is the new status, 2 ms given as 2000 microseconds.
  EXPECT_EQ(std::get<CANStatusEvent>(*event).timestamp, 2000u);
  EXPECT_EQ(rig.nextEvent(50ms), std::nullopt);
  rig.device->close();
}

TEST(KorlanReceive, DebugDumpLinePerBuffer) {
  Rig rig;
  ::setenv("KORLAN_DEBUG_RX", "", 1);
  // The variable counts at start. It is removed right afterwards, yet both buffers below are still
  // dumped.
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  ::unsetenv("KORLAN_DEBUG_RX");
  rig.transport->push(Bytes{0x01, 0xAB, 0xFF});
  rig.transport->push(Bytes{});
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  rig.device->stop();
  // Off again at the next start without the variable.
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(Bytes{0x02});
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  rig.device->close();
  // Each read gives one line with its length and bytes in hex, even an empty one. The 0x02 read
  // after the second start leaves no line.
  EXPECT_EQ(rig.dump.lines(), (std::vector<std::string>{"RX[3] 01 AB FF\n", "RX[0] \n"}));
}

TEST(KorlanReceive, UnpluggingEndsTheStreamButTheDeviceStaysStarted) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(rxFrame(0x5, 0, {5}, 1));
  // A disconnect ends the read loop and finishes the stream, but the frame queued before it is
  // still delivered. The device does not stop itself; that remains the owner's task.
  rig.transport->push(CANError::disconnected());
  ASSERT_TRUE(rig.nextEvent());
  EXPECT_EQ(rig.nextEvent(5s), std::nullopt);
  EXPECT_TRUE(rig.device->events()->isFinished());
  EXPECT_TRUE(rig.device->isStarted());
  rig.device->stop();
  rig.device->close();
}

TEST(KorlanReceive, OtherReadErrorsAreReadPast) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // Errors other than a disconnect do not end the loop. It reads on, and the frame in the third
  // result arrives as the first event.
  rig.transport->push(CANError::transferFailed(-1));
  rig.transport->push(CANError::timedOut());
  rig.transport->push(rxFrame(0x5, 0, {5}, 1));
  const auto event = rig.nextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANFrame>(*event).id, 0x5u);
  EXPECT_FALSE(rig.device->events()->isFinished());
  rig.device->close();
}

// --- queries --------------------------------------------------------------------------------------

TEST(KorlanQueries, CapabilitiesAndStatisticsBeforeTheFirstStart) {
  Rig rig;
  EXPECT_EQ(rig.device->capabilities(), KorlanDevice::deviceCapabilities());
  EXPECT_EQ(KorlanDevice::deviceCapabilities(),
            CANCore::CANChannelCapabilities(true, false, {CANMode::normal, CANMode::listenOnly, CANMode::loopback},
                                            CANCore::CANFilterSupport::hardwareOffload, true));
  // Statistics exist from construction on, with counters at zero, so callers need no start before
  // asking.
  const auto stats = rig.device->statistics();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->rxFrames, 0u);
  EXPECT_EQ(rig.device->bitTiming(), std::nullopt);
  rig.device->close();
}

TEST(KorlanQueries, SupportedRatesKeepOrderAndDuplicates) {
  Rig rig;
  std::vector<CANBitrate> candidates = CANBitrate::standardRates();
  candidates.push_back(CANBitrate::fd500k2M);
  candidates.push_back(CANBitrate::kbps125);
  // The candidates are filtered in place of order: rates without a timing, such as the FD one,
  // drop out, and the extra 125 kbit/s stays at the end as a duplicate. The answer comes without
  // asking the adapter.
  EXPECT_EQ(rig.device->supportedRates(candidates),
            (std::vector<CANBitrate>{CANBitrate::kbps1000, CANBitrate::kbps800, CANBitrate::kbps500, CANBitrate::kbps250,
                                     CANBitrate::kbps125, CANBitrate::kbps100, CANBitrate::kbps50, CANBitrate::kbps20,
                                     CANBitrate::kbps10, CANBitrate::kbps125}));
  EXPECT_TRUE(rig.transport->commands().empty());
  rig.device->close();
}

}  // namespace
