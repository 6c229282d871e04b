#pragma once

// Letting a thread that feeds an actor run the actor's turn itself when the actor is idle,
// instead of waking a context thread for every message it hands over.

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "Concurrency/Executor.h"

namespace Concurrency {

namespace detail {

// Work a turn taken here deferred to its context, kept for the end of the scope.
struct DeferredWork {
  Executor context;
  std::function<void()> work;
};

struct RunHereState {
  int scopes = 0;         // RunHere instances alive on this thread
  bool inTurn = false;    // a turn taken here is running now
  bool draining = false;  // the work that turn deferred is running now
  std::vector<DeferredWork> deferred;
};

/// The state of the RunHere scopes alive on this thread (kept by the outermost of them); null
/// outside any. A plain pointer: the thread needs nothing registered, and no memory, to use it.
RunHereState* runHereState() noexcept;
void setRunHereState(RunHereState* state) noexcept;

// Reports what escaped a turn taken on a RunHere thread (`error` null when not a std::exception).
void reportEscapedTurn(const std::exception* error) noexcept;

// Runs a turn taken on this thread. What escapes it is reported like an escape from a context
// thread's handler, and never thrown into the thread that only meant to hand something over.
template <class Turn>
void runTurnHere(RunHereState& state, Turn& turn) noexcept {
  state.inTurn = true;
  try {
    turn();
  } catch (const std::exception& error) {
    reportEscapedTurn(&error);
  } catch (...) {
    reportEscapedTurn(nullptr);
  }
  state.inTurn = false;
}

}  // namespace detail

/// While alive on a thread that is not one of a context's own, a coroutine this thread wakes (an
/// AsyncStream yield, say) on a strand made by `runHereStrand` is resumed here and now when that
/// strand is idle: the strand's turn runs on this thread, and the work the turn defers to the
/// strand's context as a continuation (`afterThisHandler`) runs here too when the scope ends, all
/// of it, in order, unless handed over first. When the strand is busy, the wake-up is queued as
/// usual. Meant for a thread that reads an actor's input: at a modest rate it saves the wake-up of
/// a context thread for every message. A nested scope changes nothing. A thread that uses one
/// must have ended before the strand's context shuts down.
class RunHere {
 public:
  RunHere() noexcept;
  ~RunHere();
  RunHere(const RunHere&) = delete;
  RunHere& operator=(const RunHere&) = delete;

  /// True while a scope lives on this thread and no turn taken here is running.
  static bool mayTakeATurn() noexcept {
    const auto* state = detail::runHereState();
    return state != nullptr && state->scopes > 0 && !state->inTurn;
  }

  /// Hands the work that the turns taken here deferred so far to the threads of its context, as
  /// if no turn had been taken here: for a thread that has more to do at once.
  void handOverDeferredWork() noexcept;

  /// True when turns taken here deferred work that is neither done nor handed over yet.
  bool holdsDeferredWork() const noexcept { return !detail::runHereState()->deferred.empty(); }

  /// True while a scope that ends on this thread runs the work its turn deferred.
  static bool runsDeferredWork() noexcept {
    const auto* state = detail::runHereState();
    return state != nullptr && state->draining;
  }

 private:
  detail::RunHereState own_;  // the thread's state while this is its outermost scope
  bool outermost_ = false;
};

/// An io_context's executor that, on a thread inside a RunHere scope, runs a submission that may
/// block (a strand's idle turn) at once, and keeps the continuations that turn defers for the
/// scope's end. Everywhere else it is the io_context's own executor.
template <class Inner>
class RunHereExecutor {
 public:
  explicit RunHereExecutor(Inner inner) : inner_(std::move(inner)) {}

  template <class Property>
  auto query(const Property& property) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), property)))
      -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> RunHereExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
    return RunHereExecutor<std::decay_t<decltype(asio::require(inner_, property))>>(asio::require(inner_, property));
  }

  template <class Property>
  auto prefer(const Property& property) const
      -> RunHereExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
    return RunHereExecutor<std::decay_t<decltype(asio::prefer(inner_, property))>>(asio::prefer(inner_, property));
  }

  template <class Function>
  void execute(Function&& function) const {
    auto* state = detail::runHereState();
    if (state != nullptr && state->scopes > 0 && !inner_.running_in_this_thread()) {
      using Work = std::decay_t<Function>;
      if (!state->inTurn && asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never) {
        Work turn(std::forward<Function>(function));
        detail::runTurnHere(*state, turn);
        return;
      }
      if (state->inTurn &&
          asio::query(inner_, asio::execution::relationship) == asio::execution::relationship.continuation) {
        auto work = std::make_shared<Work>(std::forward<Function>(function));
        state->deferred.push_back(detail::DeferredWork{Executor(inner_), [work] { (*work)(); }});
        return;
      }
    }
    asio::execution::execute(inner_, std::forward<Function>(function));
  }

  friend bool operator==(const RunHereExecutor& a, const RunHereExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const RunHereExecutor& a, const RunHereExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

/// A strand on `executor` whose idle turns a RunHere thread may take, when `executor` is an
/// io_context's; otherwise a plain strand.
Strand runHereStrand(const Executor& executor);

}  // namespace Concurrency
