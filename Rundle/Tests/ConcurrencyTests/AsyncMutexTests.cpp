#include "Concurrency/AsyncMutex.h"
#include "Concurrency/Runtime.h"
#include "Concurrency/Task.h"
#include "TestSupport.h"

#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using Concurrency::AsyncMutex;
using Concurrency::Task;
using ConcurrencyTests::eventually;
using ConcurrencyTests::hangTimeout;

namespace {

TEST(AsyncMutex, GrantsTheLockInArrivalOrder) {
  Concurrency::Runtime runtime(4);
  AsyncMutex mutex;
  auto first = mutex.tryLock();
  ASSERT_TRUE(first.has_value());
  constexpr int waiters = 8;
  std::vector<int> order;  // written only under the async mutex
  std::vector<Task> tasks;
  for (int i = 0; i < waiters; ++i) {
    // Each on its own strand of a 4-thread runtime; spawned only after the previous one queued.
    tasks.push_back(Task::spawn(runtime.executor(), [&, i]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
      co_await Concurrency::sleepFor(1ms);
    }));
    ASSERT_TRUE(eventually([&] { return mutex.waiterCount() == static_cast<std::size_t>(i + 1); }));
  }
  first->unlock();
  for (auto& task : tasks) ASSERT_TRUE(task.waitUntil(std::chrono::steady_clock::now() + hangTimeout));
  std::vector<int> expected(waiters);
  for (int i = 0; i < waiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, ExcludesConcurrentHolders) {
  Concurrency::Runtime runtime(4);
  AsyncMutex mutex;
  int counter = 0;  // deliberately plain: TSan reports any overlap
  int inside = 0;
  bool overlapped = false;
  std::vector<Task> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
      for (int round = 0; round < 50; ++round) {
        auto guard = co_await mutex.lock();
        overlapped = overlapped || ++inside != 1;
        ++counter;
        if (round % 10 == 0) co_await Concurrency::sleepFor(0ms);  // hold across a suspension
        --inside;
      }
    }));
  }
  for (auto& task : tasks) ASSERT_TRUE(task.waitUntil(std::chrono::steady_clock::now() + hangTimeout));
  EXPECT_EQ(counter, 16 * 50);
  EXPECT_FALSE(overlapped);
}

TEST(AsyncMutex, ACancelledWaiterStillGetsTheLockInTurn) {
  Concurrency::Runtime runtime(2);
  AsyncMutex mutex;
  auto held = mutex.tryLock();
  std::atomic<bool> cleanedUp{false};
  auto task = Task::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    cleanedUp = co_await Concurrency::isTaskCancelled();
  });
  ASSERT_TRUE(eventually([&] { return mutex.waiterCount() == 1; }));
  task.cancel();
  EXPECT_FALSE(task.waitUntil(std::chrono::steady_clock::now() + 20ms));  // still waiting its turn
  held->unlock();
  ASSERT_TRUE(task.waitUntil(std::chrono::steady_clock::now() + hangTimeout));
  EXPECT_TRUE(cleanedUp.load());
  EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, TryLockAndGuards) {
  AsyncMutex mutex;
  auto guard = mutex.tryLock();
  ASSERT_TRUE(guard && guard->ownsLock());
  EXPECT_FALSE(mutex.tryLock().has_value());
  AsyncMutex::Guard moved = std::move(*guard);
  EXPECT_FALSE(guard->ownsLock());
  EXPECT_TRUE(moved.ownsLock());
  moved.unlock();
  moved.unlock();  // idempotent
  EXPECT_FALSE(mutex.isLocked());
  EXPECT_TRUE(mutex.tryLock().has_value());  // the temporary guard unlocks again
  EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, SkipsAWaiterWhoseContextWasDestroyed) {
  AsyncMutex mutex;
  auto held = mutex.tryLock();
  {
    asio::io_context context;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); }, asio::detached);
    context.poll();
    EXPECT_EQ(mutex.waiterCount(), 1u);
  }
  held->unlock();
  EXPECT_FALSE(mutex.isLocked());
}

// A record that owns its mutex, as a bus record owns its gate; it notes whether its mutex was
// still locked when it went away.
struct Gated {
  explicit Gated(bool& lockedAtEnd) : lockedAtEnd(lockedAtEnd) {}
  ~Gated() { lockedAtEnd = gate.isLocked(); }
  AsyncMutex gate;
  bool& lockedAtEnd;
};

std::shared_ptr<Gated> makeGated(bool& lockedAtEnd) { return std::make_shared<Gated>(lockedAtEnd); }

// The token holds the record's last reference: its lock is released first, then the record goes
// (ASan reports the other order as a use after free as well).
TEST(OwnedGuard, ReleasesTheLockBeforeTheRecordItKeepsAlive) {
  using Token = Concurrency::OwnedGuard<Gated>;
  bool nextLockedAtEnd = false;
  auto next = makeGated(nextLockedAtEnd);
  struct Case {
    const char* how;
    std::function<void(std::optional<Token>&)> end;
  };
  const Case cases[] = {
      {"assigned an empty token", [](std::optional<Token>& token) { *token = Token{}; }},
      {"assigned the held token of another record",
       [&](std::optional<Token>& token) {
         auto guard = next->gate.tryLock();
         ASSERT_TRUE(guard.has_value());
         *token = Token(std::move(next), std::move(*guard));
         EXPECT_TRUE(token->ownsLock());
       }},
      {"destroyed", [](std::optional<Token>& token) { token.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    bool lockedAtEnd = true;
    auto record = makeGated(lockedAtEnd);
    auto guard = record->gate.tryLock();
    ASSERT_TRUE(guard.has_value());
    std::optional<Token> token(std::in_place, std::move(record), std::move(*guard));
    ASSERT_EQ(token->record().use_count(), 1);
    c.end(token);
    EXPECT_FALSE(lockedAtEnd);
  }
}

}  // namespace
