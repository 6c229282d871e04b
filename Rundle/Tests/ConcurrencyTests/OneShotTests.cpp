/*
 * Checks a cell that takes one value and gives it to every waiter: the first offer wins, reading
 * does not use it up, and it may come from a pool thread.
 */
#include "Concurrency/Offload.h"
#include "Concurrency/OneShot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

TEST(OneShot, TheFirstOfferStandsAndIsSeenByEveryWaiter) {
  Concurrency::OneShot<std::string> shot;
  EXPECT_EQ(shot.value(), std::nullopt);
  EXPECT_EQ(shot.waitFor(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_TRUE(shot.offer("first"));
  EXPECT_FALSE(shot.offer("second"));
  EXPECT_EQ(shot.wait(), "first");
  EXPECT_EQ(shot.wait(), "first");
  EXPECT_EQ(shot.waitFor(std::chrono::hours(1)), "first");
}

TEST(OneShot, HandsAValueFromAnotherThread) {
  auto shot = std::make_shared<Concurrency::OneShot<int>>();
  Concurrency::offloadDetached([shot] { shot->offer(7); });
  EXPECT_EQ(shot->wait(), 7);
}

TEST(OneShot, WhatADetachedJobThrowsIsDropped) {
  auto shot = std::make_shared<Concurrency::OneShot<int>>();
  // Nobody awaits this job, so its exception has no one to reach; the next job's value shows that
  // the pool still works.
  Concurrency::offloadDetached([] { throw std::runtime_error("dropped"); });
  Concurrency::offloadDetached([shot] { shot->offer(1); });
  EXPECT_EQ(shot->wait(), 1);
}

}  // namespace
