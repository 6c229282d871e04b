#include "Concurrency/Offload.h"

#include "Concurrency/Thread.h"
#include "Concurrency/Immortal.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace Concurrency {

namespace {

// Threads for blocking calls. A job never waits for a busy thread: it takes an idle one or a new
// thread is started (up to a generous cap). Idle threads end after a few seconds. The pool is
// never destroyed and its threads are detached, so a call still blocking at process exit does
// not hold exit up and never sees the pool gone.
class OffloadPool {
 public:
  static constexpr std::size_t maxThreads = 512;
  static constexpr auto idleExpiry = std::chrono::seconds(5);

  void submit(std::function<void()> job) {
    bool startThread = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_ && threads_ < maxThreads) {
        ++threads_;
        startThread = true;
      }
    }
    if (!startThread) {
      jobAdded_.notify_one();
      return;
    }
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the job waits for a thread of the pool, or runs here if there is none.
      std::function<void()> orphan;
      {
        std::lock_guard lock(mutex_);
        --threads_;
        if (threads_ == 0 && !jobs_.empty()) {
          orphan = std::move(jobs_.front());
          jobs_.pop_front();
        }
      }
      jobAdded_.notify_one();
      if (orphan) runGuarded(orphan);
    }
  }

  OffloadPoolStats stats() {
    std::lock_guard lock(mutex_);
    return {threads_, busy_};
  }

 private:
  static void runGuarded(std::function<void()>& job) {
    try {
      job();
    } catch (...) {
      // Jobs report their own errors; nothing may escape into the pool's thread.
    }
  }

  void work() {
    setThreadName("pellix.offload");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        const bool hasJob = jobAdded_.wait_for(lock, idleExpiry, [&] { return !jobs_.empty(); });
        --idle_;
        if (!hasJob) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      runGuarded(job);
      job = nullptr;  // the job's captures are released before the thread waits again
      lock.lock();
      --busy_;
    }
  }

  std::mutex mutex_;
  std::condition_variable jobAdded_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
};

OffloadPool& pool() {
  static Immortal<OffloadPool> instance;
  return instance.get();
}

}  // namespace

namespace detail {
void runBlocking(std::function<void()> job) {
  pool().submit(std::move(job));
}
}  // namespace detail

OffloadPoolStats offloadPoolStats() {
  return pool().stats();
}

}  // namespace Concurrency
