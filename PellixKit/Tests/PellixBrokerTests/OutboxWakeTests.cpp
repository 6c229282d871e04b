// The outbox's deferred wake-up: deliveries of one turn wake a sleeping writer once, after the
// turn, and no delivery is ever left behind with the writer asleep.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "PellixBroker/ConnectionQueues.h"
#include "TestSupport/Polling.h"

namespace PellixBroker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A message of four bytes: its number, big-endian.
ConnectionOutbox::Bytes numbered(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// The numbers of the four-byte messages in `bytes`.
std::vector<std::uint32_t> numbersIn(const ConnectionOutbox::Bytes& bytes) {
  std::vector<std::uint32_t> numbers;
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    numbers.push_back((std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                      (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]});
  }
  return numbers;
}

using PellixTesting::eventually;

// Delivers `count` numbered messages in turns of varying length; after each turn that owes the
// sleeping writer a wake-up, calls `turnOwesWake` (where a connection schedules it).
void deliverInTurns(ConnectionOutbox& outbox, std::uint32_t count, const std::function<void()>& turnOwesWake) {
  std::uint32_t sent = 0;
  for (std::uint32_t turn = 0; sent < count; ++turn) {
    const std::uint32_t length = 1 + (turn * 7) % 13;
    bool owed = false;
    for (std::uint32_t i = 0; i < length && sent < count; ++i) {
      bool wakeDue = false;
      ASSERT_EQ(outbox.appendDeferringWake(numbered(sent++), wakeDue), ConnectionOutbox::Append::queued);
      owed = owed || wakeDue;
    }
    if (owed) turnOwesWake();
  }
}

TEST(ServerOutboxWake, OneTurnOfDeliveriesAsksForOneWakeUpAndTheWriterTakesThemAll) {
  ConnectionOutbox outbox(1 << 20);
  ConnectionOutbox::Bytes batch;
  auto taker = std::async(std::launch::async, [&] { return outbox.take(batch); });
  ASSERT_TRUE(eventually([&] { return outbox.writerAsleep(); }));

  int due = 0;
  for (std::uint32_t i = 0; i < 5; ++i) {
    bool wakeDue = false;
    ASSERT_EQ(outbox.appendDeferringWake(numbered(i), wakeDue), ConnectionOutbox::Append::queued);
    due += wakeDue ? 1 : 0;
  }
  EXPECT_EQ(due, 1) << "exactly one delivery of the turn asks for the wake-up";
  outbox.wakeWriter();
  ASSERT_EQ(taker.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(taker.get());
  // (A spurious wake-up of the writer may have taken the first ones earlier; the rest follow.)
  std::vector<std::uint32_t> seen = numbersIn(batch);
  while (seen.size() < 5) {
    ASSERT_TRUE(outbox.take(batch));
    for (std::uint32_t number : numbersIn(batch)) seen.push_back(number);
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));

  // The writer sleeps again: the next delivery asks for a new wake-up.
  auto again = std::async(std::launch::async, [&] { return outbox.take(batch); });
  ASSERT_TRUE(eventually([&] { return outbox.writerAsleep(); }));
  bool wakeDue = false;
  outbox.appendDeferringWake(numbered(5), wakeDue);
  EXPECT_TRUE(wakeDue);
  outbox.wakeWriter();
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(again.get());
}

TEST(ServerOutboxWake, AWriterIsNeverLeftAsleepWithOutputWhenWakeUpsComeLate) {
  // A producer delivers in turns of varying length; the wake-ups it owes are run later by another
  // thread (as the strand runs them after the turn). The writer must get everything, in order.
  constexpr std::uint32_t kMessages = 200000;
  ConnectionOutbox outbox(1 << 24);
  std::mutex wakesLock;
  std::condition_variable wakesChanged;
  std::deque<int> wakes;
  bool producing = true;

  std::thread waker([&] {
    std::unique_lock lock(wakesLock);
    for (;;) {
      wakesChanged.wait(lock, [&] { return !wakes.empty() || !producing; });
      if (wakes.empty()) return;
      wakes.pop_front();
      lock.unlock();
      outbox.wakeWriter();
      lock.lock();
    }
  });
  std::atomic<std::uint32_t> received{0};
  std::atomic<bool> ordered{true};
  std::thread writer([&] {
    ConnectionOutbox::Bytes batch;
    std::uint32_t next = 0;
    while (next < kMessages && outbox.take(batch)) {
      for (std::uint32_t number : numbersIn(batch)) {
        if (number != next) ordered = false;
        ++next;
      }
      received.store(next);
    }
  });

  deliverInTurns(outbox, kMessages, [&] {
    std::lock_guard lock(wakesLock);
    wakes.push_back(0);
    wakesChanged.notify_one();
  });
  const bool all = eventually([&] { return received.load() == kMessages; }, 60s);
  {
    std::lock_guard lock(wakesLock);
    producing = false;
    wakesChanged.notify_one();
  }
  if (!all) outbox.beginTeardown(false, false, Clock::now(), [](bool) {});  // free the writer
  writer.join();
  waker.join();
  EXPECT_TRUE(all) << "the writer slept with output waiting: " << received.load() << " of " << kMessages;
  EXPECT_TRUE(ordered.load());
}


TEST(ServerOutboxWake, WhatADirectWriteLeavesGoesOutFirstAndTheWriterWaitsForIt) {
  ConnectionOutbox outbox(1 << 20);
  ConnectionOutbox::Bytes taken;
  std::vector<std::uint8_t> written;
  auto writer = std::async(std::launch::async, [&] {
    ConnectionOutbox::Bytes batch;
    while (outbox.take(batch)) written.insert(written.end(), batch.begin(), batch.end());
  });
  ASSERT_TRUE(eventually([&] { return outbox.writerAsleep(); }));

  // No direct write of more than the limit, nor of nothing.
  EXPECT_FALSE(outbox.beginDirectWrite(taken, 64));
  bool wakeDue = false;
  outbox.appendDeferringWake(numbered(0x01020304), wakeDue);
  outbox.appendDeferringWake(numbered(0x05060708), wakeDue);
  EXPECT_FALSE(outbox.beginDirectWrite(taken, 7));
  ASSERT_TRUE(outbox.beginDirectWrite(taken, 64));
  EXPECT_EQ(numbersIn(taken), (std::vector<std::uint32_t>{0x01020304, 0x05060708}));
  ConnectionOutbox::Bytes second;
  EXPECT_FALSE(outbox.beginDirectWrite(second, 64)) << "one direct write at a time";
  EXPECT_TRUE(second.empty());

  // Meanwhile more output, and a flushing close: the writer neither writes nor ends yet.
  outbox.appendDeferringWake(numbered(0x090A0B0C), wakeDue);
  outbox.beginTeardown(true, false, Clock::now() + 60s, [](bool) {});
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(written.empty());

  // The socket took 3 bytes: the other 5 go out first, then the newer output.
  EXPECT_FALSE(outbox.finishDirectWrite(taken, 3, 64));
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(written, (std::vector<std::uint8_t>{0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(outbox.pendingBytes(), 0u);
}

TEST(ServerOutboxWake, OutputDeliveredDuringADirectWriteGoesToTheDirectWriterOrElseToTheWriter) {
  ConnectionOutbox outbox(1 << 20);
  std::mutex writtenLock;
  std::vector<std::uint32_t> writtenByWriter;
  auto writer = std::async(std::launch::async, [&] {
    ConnectionOutbox::Bytes batch;
    while (outbox.take(batch)) {
      std::lock_guard lock(writtenLock);
      for (std::uint32_t number : numbersIn(batch)) writtenByWriter.push_back(number);
    }
  });
  ASSERT_TRUE(eventually([&] { return outbox.writerAsleep(); }));

  bool wakeDue = false;
  outbox.appendDeferringWake(numbered(1), wakeDue);
  ASSERT_TRUE(wakeDue);
  ConnectionOutbox::Bytes taken;
  ASSERT_TRUE(outbox.beginDirectWrite(taken, 64));

  // While it writes, new output asks for no wake-up: the direct write's end takes care of it.
  outbox.appendDeferringWake(numbered(2), wakeDue);
  EXPECT_FALSE(wakeDue);
  outbox.appendDeferringWake(numbered(3), wakeDue);
  EXPECT_FALSE(wakeDue);
  ASSERT_TRUE(outbox.finishDirectWrite(taken, 4, 64)) << "all of it was written: the direct write goes on";
  EXPECT_EQ(numbersIn(taken), (std::vector<std::uint32_t>{2, 3}));

  // More than the caller may write on: the writer gets it.
  outbox.appendDeferringWake(numbered(4), wakeDue);
  outbox.appendDeferringWake(numbered(5), wakeDue);
  EXPECT_FALSE(wakeDue);
  EXPECT_FALSE(outbox.finishDirectWrite(taken, 8, 4));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(writtenLock);
    return writtenByWriter == std::vector<std::uint32_t>{4, 5};
  }));

  // A direct write the socket did not take in full never goes on: the rest and what came
  // meanwhile go to the writer, in order.
  ASSERT_TRUE(eventually([&] { return outbox.writerAsleep(); }));
  outbox.appendDeferringWake(numbered(6), wakeDue);
  ASSERT_TRUE(outbox.beginDirectWrite(taken, 64));
  outbox.appendDeferringWake(numbered(7), wakeDue);
  EXPECT_FALSE(outbox.finishDirectWrite(taken, 0, 64));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(writtenLock);
    return writtenByWriter == std::vector<std::uint32_t>{4, 5, 6, 7};
  }));
  outbox.beginTeardown(false, false, Clock::now(), [](bool) {});
  writer.wait();
}

TEST(ServerOutboxWake, DirectWritesAndTheWriterTogetherDeliverEverythingInOrder) {
  // A producer delivers in turns; after each turn that owes a wake-up, another thread flushes as a
  // connection does: direct writes that the "socket" takes whole or in part, going on with what
  // came meanwhile for a few rounds, else leaving the rest to the writer. One stream of bytes
  // must come out, complete and in order.
  constexpr std::uint32_t kMessages = 100000;
  ConnectionOutbox outbox(1 << 24);
  std::mutex socketLock;
  std::vector<std::uint8_t> socket;
  std::atomic<std::size_t> socketSize{0};
  auto writeToSocket = [&](const ConnectionOutbox::Bytes& batch, std::size_t limit) {
    const std::size_t written = std::min(limit, batch.size());
    std::lock_guard lock(socketLock);
    socket.insert(socket.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(written));
    socketSize = socket.size();
    return written;
  };

  std::mutex flushesLock;
  std::condition_variable flushesChanged;
  int flushesOwed = 0;
  bool producing = true;
  std::thread flusher([&] {
    std::uint32_t round = 0;
    std::unique_lock lock(flushesLock);
    for (;;) {
      flushesChanged.wait(lock, [&] { return flushesOwed > 0 || !producing; });
      if (flushesOwed == 0) return;
      --flushesOwed;
      lock.unlock();
      ConnectionOutbox::Bytes batch;
      if (!outbox.beginDirectWrite(batch, 256)) {
        outbox.wakeWriter();
      } else {
        for (int pass = 1;; ++pass) {
          // Every fifth write the socket takes only part (sometimes nothing).
          const std::size_t limit = (++round % 5 == 0) ? round % 7 : SIZE_MAX;
          const std::size_t written = writeToSocket(batch, limit);
          if (!outbox.finishDirectWrite(batch, written, pass < 4 ? 256 : 0)) break;
        }
      }
      lock.lock();
    }
  });
  std::thread writer([&] {
    ConnectionOutbox::Bytes batch;
    while (outbox.take(batch)) writeToSocket(batch, SIZE_MAX);
  });

  deliverInTurns(outbox, kMessages, [&] {
    std::lock_guard lock(flushesLock);
    ++flushesOwed;
    flushesChanged.notify_one();
  });
  const bool all = eventually([&] { return socketSize.load() == std::size_t{kMessages} * 4; }, 60s);
  {
    std::lock_guard lock(flushesLock);
    producing = false;
    flushesChanged.notify_one();
  }
  flusher.join();
  outbox.beginTeardown(true, false, Clock::now() + 60s, [](bool) {});
  writer.join();
  ASSERT_TRUE(all) << "output was left waiting: " << socketSize.load() / 4 << " of " << kMessages << " written";
  std::uint32_t next = 0;
  bool ordered = true;
  for (std::uint32_t value : numbersIn(socket)) {
    if (value != next++) ordered = false;
  }
  EXPECT_TRUE(ordered);
}

TEST(ServerOutboxWake, ALongTurnHoldsBackABoundedAmountBeforeTheWriterStarts) {
  // The turn that owes the wake-up goes on delivering and never ends here: once the bound is
  // reached the writer starts anyway.
  ConnectionOutbox outbox(1 << 22);
  std::atomic<std::size_t> taken{0};
  auto writer = std::async(std::launch::async, [&] {
    ConnectionOutbox::Bytes batch;
    while (outbox.take(batch)) taken += batch.size();
  });
  ASSERT_TRUE(eventually([&] { return outbox.writerAsleep(); }));
  const ConnectionOutbox::Bytes chunk(1024, std::uint8_t{1});
  std::size_t appended = 0;
  while (appended < ConnectionOutbox::maxDeferredBytes) {
    bool wakeDue = false;
    ASSERT_EQ(outbox.appendDeferringWake(chunk, wakeDue), ConnectionOutbox::Append::queued);
    appended += chunk.size();
  }
  EXPECT_TRUE(eventually([&] { return taken.load() == appended; }));
  outbox.beginTeardown(false, false, Clock::now(), [](bool) {});
  writer.wait();
}

}  // namespace
}  // namespace PellixBroker
