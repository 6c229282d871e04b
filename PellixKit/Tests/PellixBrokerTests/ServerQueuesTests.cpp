// The bounded queues of a client connection, without a socket: inbox bounds and the overrun
// notice's rhythm, the outbox's 4 MiB bound and teardown flags, and the frame sizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "PellixBroker/ConnectionQueues.h"
#include "TestSupport/Polling.h"

namespace PellixBroker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> bytes(std::size_t size) { return std::vector<std::uint8_t>(size, std::uint8_t{0xAB}); }

// --- Inbox ---------------------------------------------------------------------------------------

TEST(ServerInbox, AdmitsUpToTheCountBoundThenWaitsUntilHalfIsDispatched) {
  ConnectionInbox inbox(4, 1 << 20, 5s);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(inbox.admit(10));
  auto waiting = std::async(std::launch::async, [&] { return inbox.admit(10); });
  ASSERT_TRUE(PellixTesting::eventually([&] { return inbox.stalled(); }));
  auto now = Clock::now();
  EXPECT_TRUE(inbox.finished(10, now));  // the reader had to wait: the notice is due at once
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);  // three of four still taken
  EXPECT_FALSE(inbox.finished(10, now));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);  // two of four: half is free
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(inbox.depth(), 3u);
}

TEST(ServerInbox, AReaderWaitingForBytesResumesOnceHalfTheBytesAreFree) {
  ConnectionInbox inbox(512, 100, 5s);
  ASSERT_TRUE(inbox.admit(30));
  ASSERT_TRUE(inbox.admit(30));
  ASSERT_TRUE(inbox.admit(30));
  auto waiting = std::async(std::launch::async, [&] { return inbox.admit(20); });
  ASSERT_TRUE(PellixTesting::eventually([&] { return inbox.stalled(); }));
  inbox.finished(30, Clock::now());  // 60 taken: the 20 would fit, but more than half is taken
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  inbox.finished(30, Clock::now());  // 30 taken
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(inbox.bytes(), 50u);
}

TEST(ServerInbox, BoundsUndispatchedBytesButAlwaysTakesOneMessageIntoAnEmptyInbox) {
  ConnectionInbox inbox(512, 100, 5s);
  ASSERT_TRUE(inbox.admit(500));  // larger than the bound, but nothing else waits
  auto waiting = std::async(std::launch::async, [&] { return inbox.admit(1); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  inbox.finished(500, Clock::now());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  ASSERT_TRUE(inbox.admit(99));  // 1 + 99 = 100 fits exactly
  EXPECT_EQ(inbox.bytes(), 100u);
}

TEST(ServerInbox, TryAdmitTakesWhatFitsNowAndNeverWaits) {
  struct Case {
    const char* name;
    std::vector<std::size_t> taken;  // admitted before
    bool closed;
    std::size_t bytes;
    bool admitted;
  };
  const Case cases[] = {
      {"room in count and bytes", {10, 10}, false, 10, true},
      {"count bound reached", {10, 10, 10, 10}, false, 1, false},
      {"bytes bound passed", {60, 30}, false, 20, false},
      {"bytes bound met exactly", {60, 30}, false, 10, true},
      {"an empty inbox takes one oversized message", {}, false, 500, true},
      {"closed", {}, true, 1, false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ConnectionInbox inbox(4, 100, 5s);
    for (auto size : testCase.taken) ASSERT_TRUE(inbox.admit(size));
    if (testCase.closed) inbox.close();
    EXPECT_EQ(inbox.tryAdmit(testCase.bytes), testCase.admitted);
    EXPECT_EQ(inbox.depth(), testCase.taken.size() + (testCase.admitted ? 1 : 0));
    EXPECT_FALSE(inbox.stalled());
  }
}

TEST(ServerInbox, AReaderAndADispatchAtFullSpeedNeverLoseAWakeUp) {
  // The reader is woken once per wait, at half: a wake-up lost between its wait and a finished
  // message would leave both sides waiting for each other.
  ConnectionInbox inbox(8, 1 << 20, 5s);
  constexpr int kMessages = 20000;
  std::mutex lock;
  std::condition_variable ready;
  int admitted = 0;
  auto reader = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!inbox.admit(1)) return false;
      std::lock_guard guard(lock);
      ++admitted;
      ready.notify_one();
    }
    return true;
  });
  auto dispatch = std::async(std::launch::async, [&] {
    for (int finished = 0; finished < kMessages; ++finished) {
      std::unique_lock guard(lock);
      if (!ready.wait_for(guard, 30s, [&] { return admitted > finished; })) return false;
      guard.unlock();
      inbox.finished(1, Clock::now());
    }
    return true;
  });
  EXPECT_TRUE(dispatch.get()) << "reader and dispatch waited for each other";
  inbox.close();  // lets a reader that was never woken give up
  EXPECT_TRUE(reader.get());
  EXPECT_EQ(inbox.depth(), 0u);
}

TEST(ServerInbox, CloseWakesAWaitingReaderAndRefusesEverythingAfter) {
  ConnectionInbox inbox(1, 1 << 20, 5s);
  ASSERT_TRUE(inbox.admit(1));
  auto waiting = std::async(std::launch::async, [&] { return inbox.admit(1); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  inbox.close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(inbox.admit(1));
}

TEST(ServerInbox, OverrunNoticeOnlyAfterAStallAndAtMostOnceEveryFiveSeconds) {
  ConnectionInbox inbox(1, 1 << 20, 5s);
  const auto start = Clock::now();
  auto stallThenFinish = [&](Clock::time_point at) {
    // Fill the inbox, let a second admit wait, then finish one message.
    auto waiting = std::async(std::launch::async, [&] { return inbox.admit(1); });
    EXPECT_TRUE(PellixTesting::eventually([&] { return inbox.stalled(); }));
    bool due = inbox.finished(1, at);
    EXPECT_TRUE(waiting.get());
    return due;
  };
  ASSERT_TRUE(inbox.admit(1));
  // Finishing without a stall never notifies.
  EXPECT_FALSE(inbox.finished(1, start));
  ASSERT_TRUE(inbox.admit(1));

  struct Step {
    Clock::duration at;
    bool due;
  };
  const Step steps[] = {
      {0s, true},            // first stall: told
      {4900ms, false},       // within 5 s of that notice: not told
      {5s, true},            // exactly 5 s after the notice: told again
      {9s, false},           // 4 s after the last notice
      {10s + 1ms, true},     // 5 s and more after it
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count());
    EXPECT_EQ(stallThenFinish(start + step.at), step.due);
  }
}

// --- Outbox --------------------------------------------------------------------------------------

TEST(ServerOutbox, AcceptsExactlyFourMebibytesAndOverflowsOneByteLater) {
  constexpr std::size_t limit = 4u * 1024u * 1024u;
  ConnectionOutbox outbox(limit);
  EXPECT_EQ(outbox.append(bytes(limit - 10)), ConnectionOutbox::Append::queued);
  EXPECT_EQ(outbox.append(bytes(10)), ConnectionOutbox::Append::queued);
  EXPECT_EQ(outbox.pendingBytes(), limit);
  EXPECT_EQ(outbox.append(bytes(1)), ConnectionOutbox::Append::overflow);
  EXPECT_EQ(outbox.pendingBytes(), limit);  // the overflowing message was not queued

  // What the writer has taken no longer counts.
  ConnectionOutbox::Bytes batch;
  ASSERT_TRUE(outbox.take(batch));
  EXPECT_EQ(batch.size(), limit);
  EXPECT_EQ(outbox.pendingBytes(), 0u);
  EXPECT_EQ(outbox.append(bytes(1)), ConnectionOutbox::Append::queued);
}

TEST(ServerOutbox, ABurstsStorageIsGivenBackOnceWritten) {
  // The writer's spent batch becomes the outbox's storage for the next output: after a burst, a
  // connection must not keep the burst's size for the rest of its life.
  ConnectionOutbox outbox(4u * 1024u * 1024u);
  ConnectionOutbox::Bytes batch;
  ASSERT_EQ(outbox.append(bytes(1024u * 1024u)), ConnectionOutbox::Append::queued);
  ASSERT_TRUE(outbox.take(batch));
  ASSERT_GE(batch.capacity(), 1024u * 1024u);
  for (int exchange = 0; exchange < 2; ++exchange) {
    ASSERT_EQ(outbox.append(bytes(10)), ConnectionOutbox::Append::queued);
    ASSERT_TRUE(outbox.take(batch));
    EXPECT_EQ(batch, bytes(10));
    EXPECT_LE(batch.capacity(), ConnectionOutbox::keptBatchCapacity);
  }
}

TEST(ServerOutbox, DropsEverythingDeliveredAfterTeardownBegan) {
  ConnectionOutbox outbox(100);
  int shutdowns = 0;
  EXPECT_EQ(outbox.beginTeardown(false, false, Clock::now(), [&](bool) { ++shutdowns; }),
            ConnectionOutbox::Teardown::began);
  EXPECT_EQ(outbox.append(bytes(1)), ConnectionOutbox::Append::dropped);
  EXPECT_EQ(outbox.beginTeardown(false, true, Clock::now(), [&](bool) { ++shutdowns; }),
            ConnectionOutbox::Teardown::none);
  EXPECT_EQ(shutdowns, 1);
  ConnectionOutbox::Bytes batch;
  EXPECT_FALSE(outbox.take(batch));
}

TEST(ServerOutbox, FlushingTeardownStillHandsOutWhatWasQueuedThenEnds) {
  ConnectionOutbox outbox(100);
  ASSERT_EQ(outbox.append(bytes(5)), ConnectionOutbox::Append::queued);
  std::vector<bool> kinds;
  outbox.beginTeardown(true, false, Clock::now() + 5s, [&](bool flushing) { kinds.push_back(flushing); });
  EXPECT_EQ(kinds, std::vector<bool>{true});  // shut down for reading only
  ConnectionOutbox::Bytes batch;
  ASSERT_TRUE(outbox.take(batch));
  EXPECT_EQ(batch.size(), 5u);
  EXPECT_FALSE(outbox.take(batch));
  EXPECT_TRUE(batch.empty());
}

TEST(ServerOutbox, HardTeardownEscalatesAFlushingOneAndDropsQueuedOutput) {
  ConnectionOutbox outbox(100);
  ASSERT_EQ(outbox.append(bytes(5)), ConnectionOutbox::Append::queued);
  std::vector<bool> kinds;
  auto record = [&](bool flushing) { kinds.push_back(flushing); };
  outbox.beginTeardown(true, false, Clock::now() + 5s, record);
  // The reader ending (not escalating) leaves the flush alone.
  EXPECT_EQ(outbox.beginTeardown(false, false, Clock::now(), record), ConnectionOutbox::Teardown::none);
  EXPECT_FALSE(outbox.writerMustStop(Clock::now()));
  // A hard teardown (server stop, write failure) ends it.
  EXPECT_EQ(outbox.beginTeardown(false, true, Clock::now(), record), ConnectionOutbox::Teardown::escalated);
  EXPECT_EQ(kinds, (std::vector<bool>{true, false}));
  EXPECT_TRUE(outbox.writerMustStop(Clock::now()));
  ConnectionOutbox::Bytes batch;
  EXPECT_FALSE(outbox.take(batch));
}

TEST(ServerOutbox, AFlushingWriterMustStopAtItsDeadline) {
  ConnectionOutbox outbox(100);
  const auto deadline = Clock::now() + 5s;
  outbox.beginTeardown(true, false, deadline, [](bool) {});
  EXPECT_FALSE(outbox.writerMustStop(deadline - 1ms));
  EXPECT_TRUE(outbox.writerMustStop(deadline));
  EXPECT_EQ(outbox.flushDeadline(), deadline);
}

TEST(ServerOutbox, TakeWakesForOutputAndForTeardown) {
  ConnectionOutbox outbox(100);
  ConnectionOutbox::Bytes batch;
  auto taker = std::async(std::launch::async, [&] { return outbox.take(batch); });
  EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);
  outbox.append(bytes(3));
  ASSERT_EQ(taker.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(taker.get());
  EXPECT_EQ(batch.size(), 3u);

  auto ender = std::async(std::launch::async, [&] { return outbox.take(batch); });
  EXPECT_EQ(ender.wait_for(50ms), std::future_status::timeout);
  outbox.beginTeardown(false, false, Clock::now(), [](bool) {});
  ASSERT_EQ(ender.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ender.get());
}

TEST(ServerOutbox, TheSocketIsClosedOnceByTheSecondThreadToFinish) {
  ConnectionOutbox outbox(100);
  EXPECT_EQ(outbox.threadFinished(true), ConnectionOutbox::Finished::stillRunning);
  EXPECT_EQ(outbox.threadFinished(false), ConnectionOutbox::Finished::closeSocket);
  EXPECT_EQ(outbox.threadFinished(false), ConnectionOutbox::Finished::alreadyClosed);
  int shutdowns = 0;
  outbox.beginTeardown(false, true, Clock::now(), [&](bool) { ++shutdowns; });
  EXPECT_EQ(shutdowns, 0);  // a closed descriptor is never shut down (it may be reused)
}

// --- Frame sizer ---------------------------------------------------------------------------------

std::vector<std::uint8_t> frame(std::uint32_t bodySize) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(bodySize >> 24), static_cast<std::uint8_t>(bodySize >> 16),
                                   static_cast<std::uint8_t>(bodySize >> 8), static_cast<std::uint8_t>(bodySize)};
  out.resize(4 + bodySize, 0x11);
  return out;
}

TEST(ServerFrameSizer, FindsFramesAcrossAnyChunking) {
  std::vector<std::uint8_t> stream;
  for (std::uint32_t size : {1u, 0u, 300u, 2u}) {
    auto f = frame(size);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const std::vector<std::size_t> expected = {5, 4, 304, 6};
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    ConnectionFrameSizer sizer;
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      sizer.push(stream.data() + at, std::min(chunk, stream.size() - at), sizes);
    }
    EXPECT_EQ(sizes, expected);
  }
}

}  // namespace
}  // namespace PellixBroker
