#include "Concurrency/AfterThisHandler.h"

#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/defer.hpp>
#include <asio/post.hpp>

#include "Concurrency/PerThread.h"
#include "Concurrency/RunHere.h"

namespace Concurrency {

namespace {

using Work = std::vector<std::function<void()>>;

// The work gathered on one thread for one executor. Owned by the deferred handler that runs it;
// the thread refers to it only weakly, so a batch whose handler was destroyed without running
// (its context went away) is never added to again.
struct Batch {
  explicit Batch(Executor executor) : executor(std::move(executor)) {}

  const Executor executor;
  std::mutex lock;
  bool begun = false;  // its handler has taken the work: later work needs a new batch
  Work work;
};

// The batch this thread gathers into, if any.
PerThread<std::weak_ptr<Batch>> gatheringBatch;

// A batch this long or longer is split between this thread and another.
constexpr std::size_t kShareFrom = 4;

void runAll(Work& work) {
  for (auto& item : work) {
    try {
      item();
    } catch (...) {
    }
  }
}

void run(const std::shared_ptr<Batch>& batch) {
  Work work;
  {
    std::lock_guard lock(batch->lock);
    batch->begun = true;
    work.swap(batch->work);
  }
  std::shared_ptr<Work> later;
  // A thread that took an idle strand's turn itself does all of it: it is awake anyway, and
  // waking another thread for half of it costs this one nearly as much as writing that half.
  if (work.size() >= kShareFrom && !RunHere::runsDeferredWork()) {
    try {
      const auto half = static_cast<std::ptrdiff_t>(work.size() / 2);
      later = std::make_shared<Work>(std::make_move_iterator(work.begin() + half), std::make_move_iterator(work.end()));
      work.erase(work.begin() + half, work.end());
      asio::post(batch->executor, [later] { runAll(*later); });
      later.reset();
    } catch (...) {
      // No memory to hand it over: this thread runs all of it.
    }
  }
  runAll(work);
  if (later) runAll(*later);
}

}  // namespace

void afterThisHandler(const Executor& executor, std::function<void()> work) {
  auto& gathering = gatheringBatch.get();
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
