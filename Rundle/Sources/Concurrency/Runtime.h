#pragma once

// The process-wide runtime: one io_context run by a few named threads.

#include "Concurrency/Executor.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace Concurrency {

/// An io_context run by `threadCount` threads named `threadName`. The process shares one
/// (`shared()`); tests build their own. The runtime outlives every coroutine it runs.
class Runtime {
 public:
  /// Starts `threadCount` threads (at least 1) at once. `threadName` is cut to 15 bytes. Throws
  /// std::system_error when a thread cannot be started (std::bad_alloc without memory), after
  /// stopping and joining those it started.
  explicit Runtime(std::size_t threadCount = defaultThreadCount(), std::string threadName = "pellix.rt");
  /// Stops and joins the threads, then destroys the io_context: coroutines still suspended are
  /// destroyed without resuming. Must not run on one of the runtime's own threads.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The process-wide runtime, started on first use with `defaultThreadCount()` threads named
  /// "pellix.rt". It is never destroyed; at process exit its threads are stopped and joined.
  static Runtime& shared();

  /// 2, whatever the number of cores.
  static std::size_t defaultThreadCount();

  /// The io_context's executor (handlers may run concurrently on several threads).
  Executor executor() const;

  /// A new strand on this runtime.
  Strand makeStrand() const;

  /// The io_context itself, for I/O objects (sockets, timers).
  asio::io_context& context() noexcept;

  std::size_t threadCount() const noexcept;

  /// True on one of this runtime's threads.
  bool runsInThisThread() const noexcept;

  /// Stops the io_context (handlers not yet run stay queued, never run) and joins the threads.
  /// Idempotent. Called on one of the runtime's own threads it only requests the stop; the
  /// threads are joined later by another call or by the destructor.
  void stop();

  /// Lets the threads run until no work is left (every coroutine and pending operation
  /// finished), then joins them. True when that happened within `timeout`; false otherwise
  /// (the runtime keeps running; call `stop()` to end it). Cancel long-running tasks first.
  bool drain(std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));

  /// True once `stop()` or a successful `drain()` ended the threads.
  bool isStopped() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Concurrency
