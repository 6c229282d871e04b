/*
 * Checks a pool of threads that runs asio handlers: the name of its threads, strands that keep
 * handlers from overlapping, and the two ways it ends. Draining waits for outstanding work and
 * leaves the runtime running if the time is not enough, while stopping skips queued handlers and
 * waits for the busy ones. The last test forks, because its address-space limit holds for a whole
 * process.
 */
#include "Concurrency/Runtime.h"
#include "Concurrency/Thread.h"
#include "TestSupport.h"
#include "TestSupport/AddressSpace.h"

#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <new>
#include <string>
#include <system_error>

using namespace std::chrono_literals;
using ConcurrencyTests::runBlocking;

namespace {

TEST(Runtime, RunsHandlersOnNamedThreads) {
  Concurrency::Runtime runtime(2, "pellix.test");
  EXPECT_EQ(runtime.threadCount(), 2u);
  std::promise<std::pair<std::string, bool>> seen;
  asio::post(runtime.executor(), [&] { seen.set_value({Concurrency::threadName(), runtime.runsInThisThread()}); });
  auto [name, inRuntime] = seen.get_future().get();
  EXPECT_EQ(name, "pellix.test");
  EXPECT_TRUE(inRuntime);
  EXPECT_FALSE(runtime.runsInThisThread());
}

TEST(Runtime, StrandSerialisesItsHandlers) {
  Concurrency::Runtime runtime(4);
  auto strand = runtime.makeStrand();
  int counter = 0;  // plain on purpose: TSan reports any overlap
  std::promise<void> done;
  constexpr int handlers = 2000;
  for (int i = 0; i < handlers; ++i) {
    asio::post(strand, [&] {
      // Equality is met once, at the 2000th handler, so the promise is set a single time. An
      // increment lost to an overlap would leave the count short and the wait below would time
      // out.
      if (++counter == handlers) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(ConcurrencyTests::hangTimeout), std::future_status::ready);
}

TEST(Runtime, DrainLetsOutstandingWorkFinish) {
  Concurrency::Runtime runtime(2);
  std::atomic<bool> timerFired{false};
  auto timer = std::make_shared<asio::steady_timer>(runtime.context(), 20ms);
  timer->async_wait([&, timer](std::error_code error) { timerFired = !error; });
  // The pending handler now holds the last reference. Without its copy the timer would be
  // destroyed here, which cancels the wait with an error, and timerFired would stay false.
  timer.reset();
  EXPECT_TRUE(runtime.drain(ConcurrencyTests::hangTimeout));
  EXPECT_TRUE(timerFired.load());
  EXPECT_TRUE(runtime.isStopped());
}

TEST(Runtime, DrainGivesUpOnWorkThatDoesNotEnd) {
  Concurrency::Runtime runtime(2);
  auto timer = std::make_shared<asio::steady_timer>(runtime.context(), 1h);
  timer->async_wait([timer](std::error_code) {});
  EXPECT_FALSE(runtime.drain(20ms));
  EXPECT_FALSE(runtime.isStopped());
  // Still running: new work is served.
  EXPECT_EQ(runBlocking(runtime.executor(), []() -> asio::awaitable<int> { co_return 3; }), 3);
  runtime.stop();
  EXPECT_TRUE(runtime.isStopped());
}

TEST(Runtime, StopIsIdempotentAndDoesNotRunQueuedHandlers) {
  // With a single thread, the second handler cannot start while the first one holds it.
  Concurrency::Runtime runtime(1);
  std::promise<void> blocked;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> laterRan{false};
  asio::post(runtime.executor(), [&] {
    blocked.set_value();
    releaseFuture.wait();
  });
  asio::post(runtime.executor(), [&] { laterRan = true; });
  blocked.get_future().wait();
  std::promise<pid_t> stopperThread;
  std::thread stopper([&] {
    // Published before the call that blocks, so the test knows which thread to watch.
    stopperThread.set_value(ConcurrencyTests::currentThreadID());
    runtime.stop();
  });
  // The stop has been asked for once the stopper waits for the busy thread to finish.
  const pid_t stopping = stopperThread.get_future().get();
  EXPECT_TRUE(ConcurrencyTests::eventually([&] { return ConcurrencyTests::threadIsWaiting(stopping); }));
  // Must come after the stop has been asked for; earlier, the freed thread could take the second
  // handler and set laterRan.
  release.set_value();
  stopper.join();
  runtime.stop();
  EXPECT_TRUE(runtime.isStopped());
  EXPECT_FALSE(laterRan.load());
}

TEST(Runtime, SharedRuntimeIsOneAndRunning) {
  auto& shared = Concurrency::Runtime::shared();
  EXPECT_EQ(&shared, &Concurrency::Runtime::shared());
  EXPECT_GE(shared.threadCount(), 2u);
  EXPECT_EQ(runBlocking(shared.makeStrand(), []() -> asio::awaitable<int> { co_return 7; }), 7);
}

TEST(Runtime, ARuntimeWhoseThreadsCannotAllStartJoinsThoseItStartedAndThrows) {
  if (!PellixTesting::addressSpaceLimitsWork) GTEST_SKIP() << "address-space limits do not work with the sanitizers' runtimes";
  // In a child process, with room for a few threads' stacks (8 MiB each) but not for 64.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 when the constructor threw, 1 when all 64 threads started, 2 when the limit
    // could not be set.
    int outcome = 1;
    {
      // 48 MiB holds at most six stacks of 8 MiB, while 64 of them would need 512 MiB.
      PellixTesting::AddressSpaceLimit limit(48u * 1024u * 1024u);
      if (!limit.applied()) ::_exit(2);
      try {
        Concurrency::Runtime runtime(64);
      } catch (const std::system_error&) {
        // The shortage may strike when a thread is created or in an ordinary allocation, so both
        // exceptions count as the expected failure.
        outcome = 0;
      } catch (const std::bad_alloc&) {
        outcome = 0;
      }
    }
    ::_exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked apart from the exit code, because a started thread left unjoined can end the process
  // through std::terminate, which shows as a signal and not as a code.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
