// The memory reserve under a real address-space limit, in a child process (the limit and the
// new-handler must not reach the other tests).

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include "Concurrency/MemoryReserve.h"
#include "TestSupport/AddressSpace.h"

namespace {

namespace Reserve = Concurrency::MemoryReserve;

constexpr std::size_t kMiB = std::size_t{1} << 20;

[[noreturn]] void failChild(const char* what) {
  std::fputs(what, stderr);
  ::_exit(1);
}

// Under a limit with room for 1 MiB more: a 6 MiB block fits only once the 8 MiB reserve is
// given up, a second one not at all, and the reserve comes back once the first is freed.
void reserveUnderALimit() {
  (void)::mallopt(M_MMAP_THRESHOLD, 64 * 1024);  // large blocks are mapped on their own
  if (!Reserve::install(8 * kMiB) || !Reserve::isHeld()) failChild("the reserve could not be had");
  PellixTesting::AddressSpaceLimit limit(kMiB);
  if (!limit.applied()) failChild("the limit could not be set");
  // Called as functions, not through new-expressions, which the compiler may leave out.
  void* first = nullptr;
  try {
    first = ::operator new(6 * kMiB);
  } catch (const std::bad_alloc&) {
    failChild("the allocation failed although the reserve could have been given up");
  }
  if (Reserve::timesGivenUp() != 1 || Reserve::isHeld()) failChild("the reserve was not given up once");
  if (Reserve::replenish()) failChild("the reserve was taken back without the room for it");
  try {
    ::operator delete(::operator new(6 * kMiB));
    failChild("a block larger than the room left was had");
  } catch (const std::bad_alloc&) {
    // with the reserve gone, operator new fails as it would without one
  }
  ::operator delete(first);
  if (!Reserve::replenish() || !Reserve::isHeld()) failChild("the reserve was not taken back once room was there");
  ::_exit(0);
}

TEST(MemoryReserve, AnAllocationThatFindsNoMemoryTakesTheReserveWhichComesBackWithTheRoom) {
  if (!PellixTesting::addressSpaceLimitsWork) GTEST_SKIP() << "address-space limits do not work with the sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reserveUnderALimit(), ::testing::ExitedWithCode(0), "");
}

// The new-handler is called as operator new calls it when it finds no memory: no limit is
// needed, so these run under the sanitizers too.

// Another thread gave the reserve up since this one last failed: what it freed may be there for
// this allocation too, so this one goes through once; failing again, it fails.
void anotherThreadsGiveUpIsTriedOnce() {
  if (!Reserve::install()) failChild("the reserve could not be had");
  const std::new_handler handler = std::get_new_handler();
  std::thread([handler] { handler(); }).join();
  if (Reserve::timesGivenUp() != 1) failChild("the other thread did not give the reserve up");
  try {
    handler();
  } catch (const std::bad_alloc&) {
    failChild("the allocation was not tried again after another thread's give-up");
  }
  try {
    handler();
    failChild("the allocation was tried again although nothing was given up since");
  } catch (const std::bad_alloc&) {
    // nothing new was freed: the allocation fails
  }
  ::_exit(0);
}

TEST(MemoryReserve, AGiveUpOnAnotherThreadLetsAnAllocationTryOnceMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(anotherThreadsGiveUpIsTriedOnce(), ::testing::ExitedWithCode(0), "");
}

// Two threads whose allocations fail at the same moment, round after round: one gives the
// reserve up and the other goes through on what was freed, however their steps interleave.
void twoThreadsFailingTogether() {
  if (!Reserve::install()) failChild("the reserve could not be had");
  const std::new_handler handler = std::get_new_handler();
#if defined(__SANITIZE_THREAD__)
  constexpr int rounds = 2000;  // each round is slow under ThreadSanitizer, which looks for races here
#else
  constexpr int rounds = 20000;
#endif
  // Every round begins with the reserve held again (taken back while both threads wait).
  std::barrier roundStart(2, []() noexcept { (void)Reserve::replenish(); });
  std::atomic<int> threw{0};
  auto failRoundAfterRound = [&] {
    for (int round = 0; round < rounds; ++round) {
      roundStart.arrive_and_wait();
      try {
        handler();
      } catch (const std::bad_alloc&) {
        threw.fetch_add(1);
      }
    }
  };
  std::thread other(failRoundAfterRound);
  failRoundAfterRound();
  other.join();
  if (threw.load() != 0) failChild(("threw in " + std::to_string(threw.load()) + " rounds").c_str());
  if (Reserve::timesGivenUp() != rounds) failChild("the reserve was not given up once a round");
  ::_exit(0);
}

TEST(MemoryReserve, OfTwoThreadsFailingTogetherBothGoThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(twoThreadsFailingTogether(), ::testing::ExitedWithCode(0), "");
}

TEST(MemoryReserve, WithoutOneEveryCallAnswersAsIfItWereHeld) {
  // This process installed none.
  EXPECT_TRUE(Reserve::isHeld());
  EXPECT_TRUE(Reserve::replenish());
  EXPECT_EQ(Reserve::timesGivenUp(), 0u);
}

}  // namespace
