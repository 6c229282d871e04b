// Parking a coroutine when the hand-over of its waiter fails, wakes it at once, or needs no wait.

#include "Concurrency/Runtime.h"
#include "Concurrency/detail/Park.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Concurrency::detail::Waiter;
using ConcurrencyTests::runBlocking;

// What a wait ended with: its result, or the text of what it threw.
struct Outcome {
  // Empty when the wait threw. False means an ordinary wake or no wait at all, true a
  // cancellation.
  std::optional<bool> cancelled;
  std::string thrown;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  if (outcome.cancelled) return out << "returned " << (*outcome.cancelled ? "true" : "false");
  return out << "threw \"" << outcome.thrown << "\"";
}

class ParkTest : public ::testing::Test {
 protected:
  // Parks one coroutine, giving its waiter to `hand`, and blocks the caller until the wait is
  // over. `hand` returns true to stay parked and false to go on without waiting. What is thrown
  // becomes text, so a single comparison covers both kinds of ending.
  Outcome parkWith(bool interruptible, std::function<bool(std::shared_ptr<Waiter>)> hand) {
    return runBlocking(runtime.executor(), [&]() -> asio::awaitable<Outcome> {
      Outcome outcome;
      try {
        outcome.cancelled = co_await Concurrency::detail::park(interruptible, std::move(hand));
      } catch (const std::exception& error) {
        outcome.thrown = error.what();
      }
      co_return outcome;
    });
  }

  Concurrency::Runtime runtime{2};
};

TEST_F(ParkTest, AHandOverThatFailsOrEndsTheWaitAtOnceNeverParks) {
  struct Case {
    const char* name;
    // The first argument is a list in which a case may keep its waiter, as an owner would that
    // still holds it after the wait has ended.
    std::function<bool(std::vector<std::shared_ptr<Waiter>>&, std::shared_ptr<Waiter>)> hand;
    Outcome expected;
  };
  const std::vector<Case> cases{
      {"out of memory before keeping the waiter",
       [](auto&, auto) -> bool { throw std::bad_alloc(); },
       {std::nullopt, std::bad_alloc().what()}},
      {"fails after keeping the waiter",
       [](auto& kept, auto waiter) -> bool {
         kept.push_back(std::move(waiter));
         throw std::runtime_error("no room");
       },
       {std::nullopt, "no room"}},
      {"the wait is not needed", [](auto&, auto) { return false; }, {false, {}}},
      {"woken before it returns",
       [](auto& kept, auto waiter) {
         // The wake comes before the hand-over has returned true. It must not be lost, or the
         // coroutine would suspend with nobody left to wake it.
         waiter->wake(false);
         kept.push_back(std::move(waiter));
         return true;
       },
       {false, {}}},
      {"cancelled before it returns",
       [](auto& kept, auto waiter) {
         // The argument of wake becomes the result of park, hence the expected true.
         waiter->wake(true);
         kept.push_back(std::move(waiter));
         return true;
       },
       {true, {}}},
  };
  for (const bool interruptible : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (interruptible ? ", interruptible" : ""));
      // Lives outside the coroutine, so the waiters can still be examined after the wait has
      // ended.
      std::vector<std::shared_ptr<Waiter>> kept;
      EXPECT_EQ(parkWith(interruptible, [&](auto waiter) { return c.hand(kept, std::move(waiter)); }), c.expected);
      // A waiter its owner kept is done with: a later wake resumes nothing.
      for (const auto& waiter : kept) {
        EXPECT_FALSE(waiter->isPending());
        EXPECT_FALSE(waiter->wake(false));
      }
    }
  }
  // The runtime goes on parking and waking.
  std::shared_ptr<Waiter> parked;
  // Guards `parked`, which a runtime thread writes and the waking thread reads.
  std::mutex lock;
  auto woken = std::async(std::launch::async, [&] {
    // The hand-over happens at a moment this thread cannot know, so it polls, and it drops the
    // lock between looks to let the hand-over in.
    EXPECT_TRUE(ConcurrencyTests::eventually([&] {
      std::lock_guard guard(lock);
      return parked != nullptr;
    }));
    std::lock_guard guard(lock);
    return parked->wake(false);
  });
  // The waker may act as soon as the guard is released, before or after the coroutine has really
  // suspended. Both orders must end the wait with false.
  EXPECT_EQ(parkWith(false,
                     [&](auto waiter) {
                       std::lock_guard guard(lock);
                       parked = std::move(waiter);
                       return true;
                     }),
            (Outcome{false, {}}));
  EXPECT_TRUE(woken.get());
}

}  // namespace
