#include "Concurrency/AfterThisHandler.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/defer.hpp>

namespace Concurrency {

namespace {

// The work gathered on one thread for one executor. Owned by the deferred handler that runs it;
// the thread refers to it only weakly, so a batch whose handler was destroyed without running
// (its context went away) is never added to again.
struct Batch {
  explicit Batch(Executor executor) : executor(std::move(executor)) {}

  const Executor executor;
  std::mutex lock;
  bool begun = false;  // its handler has taken the work: later work needs a new batch
  std::vector<std::function<void()>> work;
};

thread_local std::weak_ptr<Batch> gathering;

void run(const std::shared_ptr<Batch>& batch) {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(batch->lock);
    batch->begun = true;
    work.swap(batch->work);
  }
  for (auto& item : work) {
    try {
      item();
    } catch (...) {
    }
  }
}

}  // namespace

void afterThisHandler(const Executor& executor, std::function<void()> work) {
  if (auto batch = gathering.lock(); batch && batch->executor == executor) {
    std::lock_guard lock(batch->lock);
    if (!batch->begun) {
      batch->work.push_back(std::move(work));
      return;
    }
  }
  auto batch = std::make_shared<Batch>(executor);
  batch->work.push_back(std::move(work));
  // Deferred, the handler is a continuation of the current one: the context queues it on this
  // thread, behind the current handler, instead of waking an idle thread for it.
  asio::defer(executor, [batch] { run(batch); });
  gathering = batch;
}

}  // namespace Concurrency
