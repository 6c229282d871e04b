#include "Concurrency/Runtime.h"

#include "Concurrency/Thread.h"
#include "Concurrency/Immortal.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Concurrency {

struct Runtime::Impl {
  explicit Impl(std::size_t count) : context(static_cast<int>(std::min<std::size_t>(count, 1024))) {}

  void runThread(const std::string& name) {
    setThreadName(name);
    for (;;) {
      try {
        context.run();
        break;
      } catch (const std::exception& error) {
        // A handler let an exception escape (a detached coroutine that threw): report it and keep
        // the thread serving the others.
        std::fprintf(stderr, "%s: unhandled exception in a handler: %s\n", name.c_str(), error.what());
      } catch (...) {
        std::fprintf(stderr, "%s: unhandled exception in a handler\n", name.c_str());
      }
    }
    {
      std::lock_guard lock(mutex);
      ++exited;
    }
    exitedChanged.notify_all();
  }

  // Joins every thread (not the calling one). Serialised by joinMutex, which guards nothing else.
  void joinAll() {
    std::lock_guard joinLock(joinMutex);
    for (auto& thread : threads) {
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
    stopped.store(std::all_of(threads.begin(), threads.end(), [](const std::thread& t) { return !t.joinable(); }),
                  std::memory_order_release);
  }

  asio::io_context context;
  std::mutex mutex;  // guards guard, exited
  std::condition_variable exitedChanged;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::size_t exited = 0;
  std::mutex joinMutex;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
};

Runtime::Runtime(std::size_t threadCount, std::string threadName)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threadCount, 1))) {
  impl_->guard.emplace(impl_->context.get_executor());
  const auto count = std::max<std::size_t>(threadCount, 1);
  if (threadName.size() > 15) threadName.resize(15);
  try {
    impl_->threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      impl_->threads.emplace_back([impl = impl_.get(), threadName] { impl->runThread(threadName); });
    }
  } catch (...) {
    // A thread could not be had (no memory or address space): the ones already running are
    // stopped and joined before the failure leaves, as a joinable thread must never be destroyed.
    stop();
    throw;
  }
}

Runtime::~Runtime() {
  stop();
}

namespace {
struct SharedRuntime {
  SharedRuntime() = default;
  // At exit the shared runtime's threads stop and are joined, but the runtime itself stays
  // alive: offloaded calls still finishing and late wake-ups post into a stopped context.
  struct StopAtExit {
    ~StopAtExit() { runtime.get().stop(); }
    Immortal<Runtime>& runtime;
  };
};
}  // namespace

Runtime& Runtime::shared() {
  static Immortal<Runtime> runtime(defaultThreadCount(), std::string("pellix.rt"));
  static SharedRuntime::StopAtExit stopAtExit{runtime};
  return runtime.get();
}

std::size_t Runtime::defaultThreadCount() {
  // An actor's state lives on one strand and every handler is short, so more threads add little
  // but wake-ups: the context wakes an idle thread for each handler posted while others sleep.
  // (On 8 cores, 8 threads gave the broker's fan-out a higher latency than 2 and no more
  // throughput.)
  return 2;
}

Executor Runtime::executor() const {
  return impl_->context.get_executor();
}

Strand Runtime::makeStrand() const {
  return asio::make_strand(Executor(impl_->context.get_executor()));
}

asio::io_context& Runtime::context() noexcept {
  return impl_->context;
}

std::size_t Runtime::threadCount() const noexcept {
  return impl_->threads.size();
}

bool Runtime::runsInThisThread() const noexcept {
  return impl_->context.get_executor().running_in_this_thread();
}

void Runtime::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->guard.reset();
  }
  impl_->context.stop();
  impl_->joinAll();
}

bool Runtime::drain(std::chrono::steady_clock::duration timeout) {
  if (runsInThisThread()) return false;  // a runtime thread cannot wait for itself
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  impl_->guard.reset();
  const auto count = impl_->threads.size();
  const bool done = impl_->exitedChanged.wait_until(lock, deadline, [&] { return impl_->exited >= count; });
  if (!done) {
    // Work is still outstanding: keep the runtime running for it.
    impl_->guard.emplace(impl_->context.get_executor());
    if (!impl_->context.stopped()) return false;
    // The last work ended just now: the threads are on their way out.
    impl_->exitedChanged.wait(lock, [&] { return impl_->exited >= count; });
    impl_->guard.reset();
  }
  lock.unlock();
  impl_->joinAll();
  return true;
}

bool Runtime::isStopped() const noexcept {
  return impl_->stopped.load(std::memory_order_acquire);
}

}  // namespace Concurrency
