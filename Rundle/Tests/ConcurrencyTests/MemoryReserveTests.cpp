// The memory reserve under a real address-space limit, in a child process (the limit and the
// new-handler must not reach the other tests).

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <new>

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

TEST(MemoryReserve, WithoutOneEveryCallAnswersAsIfItWereHeld) {
  // This process installed none.
  EXPECT_TRUE(Reserve::isHeld());
  EXPECT_TRUE(Reserve::replenish());
  EXPECT_EQ(Reserve::timesGivenUp(), 0u);
}

}  // namespace
