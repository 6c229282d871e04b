#include "Concurrency/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <utility>

namespace {

constexpr std::size_t kStack = 256 * 1024;

// Assigned over, a sized thread lets its own thread go (joins it) and then holds the other's; the
// one moved from holds none.
TEST(SizedThread, AssignedOverJoinsItsOwnThreadAndTakesTheOther) {
  std::atomic<bool> firstRan{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Concurrency::SizedThread target(kStack, [&firstRan] { firstRan = true; });
  Concurrency::SizedThread source(kStack, [released] { released.wait(); });
  target = std::move(source);
  EXPECT_TRUE(firstRan.load());
  EXPECT_FALSE(source.joinable());
  ASSERT_TRUE(target.joinable());
  release.set_value();
  target.join();
  EXPECT_FALSE(target.joinable());
}

}  // namespace
