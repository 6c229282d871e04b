/*
 * Binds RunHere scopes to their thread and settles the work their turns defer. The outermost scope
 * lends its state to the thread; executors under strands from runHereStrand find it there and
 * append deferred work, which runs at scope end or is posted earlier.
 */
#include "Concurrency/RunHere.h"

#include <cstdio>
#include <utility>

#include <asio/post.hpp>

namespace Concurrency {

namespace detail {

namespace {

thread_local RunHereState* current = nullptr;

}  // namespace

RunHereState* runHereState() noexcept { return current; }

void setRunHereState(RunHereState* state) noexcept { current = state; }

void reportEscapedTurn(const std::exception* error) noexcept {
  if (error != nullptr) {
    std::fprintf(stderr, "unhandled exception in a handler run by a feeding thread: %s\n", error->what());
  } else {
    std::fprintf(stderr, "unhandled exception in a handler run by a feeding thread\n");
  }
}

}  // namespace detail

RunHere::RunHere() noexcept {
  auto* state = detail::runHereState();
  if (state == nullptr) {
    state = &own_;
    outermost_ = true;
    detail::setRunHereState(state);
  }
  // Two nested scopes count to 2; the inner destructor leaves 1 and runs nothing, the outer
  // reaches 0 and drains.
  ++state->scopes;
}

RunHere::~RunHere() {
  auto& state = *detail::runHereState();
  if (--state.scopes == 0) {
    // The deferred work runs outside the scope: what it wakes is queued as usual.
    auto due = std::exchange(state.deferred, {});
    state.draining = true;
    for (auto& entry : due) {
      try {
        entry.work();
      } catch (...) {
      }
    }
    state.draining = false;
  }
  // The pointer refers to this object's own_, so it must not outlive it.
  if (outermost_) detail::setRunHereState(nullptr);
}

void RunHere::handOverDeferredWork() noexcept {
  auto& state = *detail::runHereState();
  // Emptied first: work run below may take a turn that appends to state.deferred during the loop.
  auto due = std::exchange(state.deferred, {});
  for (auto& entry : due) {
    try {
      asio::post(entry.context, std::move(entry.work));
    } catch (...) {
      // No memory to hand it over: it is done here.
      try {
        if (entry.work) entry.work();
      } catch (...) {
      }
    }
  }
}

Strand runHereStrand(const Executor& executor) {
  if (const auto* context = executor.target<asio::io_context::executor_type>()) {
    // The wrapper sits beneath the strand, so it receives the strand's own turns.
    return asio::make_strand(Executor(RunHereExecutor<asio::io_context::executor_type>(*context)));
  }
  return asio::make_strand(executor);
}

}  // namespace Concurrency
