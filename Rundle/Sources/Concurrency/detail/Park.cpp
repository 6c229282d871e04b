#include "Concurrency/detail/Park.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "Concurrency/RunHere.h"
#include "Concurrency/Thread.h"
#include "Concurrency/Immortal.h"

namespace Concurrency::detail {

/// The waiters whose resumption could not be posted for lack of memory, and the thread that posts
/// them again until it goes through. Started by the first waiter ever made, before that waiter's
/// coroutine suspends; never destroyed. Listing a waiter takes no lock and no memory: the list is
/// linked through the waiters themselves.
class OwedWakes {
 public:
  static OwedWakes& instance() {
    static Immortal<OwedWakes> owed;
    return owed.get();
  }

  OwedWakes() {
    std::thread([this] {
      setThreadName("pellix.wakes");
      retryForever();
    }).detach();
  }

  // Lists a waiter, at most once at a time (its one wake is owed), keeping it alive meanwhile.
  void add(Waiter& waiter) noexcept {
    waiter.owedSelf_ = waiter.shared_from_this();
    Waiter* head = head_.load(std::memory_order_relaxed);
    do {
      waiter.nextOwed_ = head;
    } while (!head_.compare_exchange_weak(head, &waiter, std::memory_order_release, std::memory_order_relaxed));
    head_.notify_one();
  }

 private:
  // How long the thread waits before it tries again the posts that failed once more.
  static constexpr auto kRetryInterval = std::chrono::milliseconds(10);

  void retryForever() {
    Waiter* failed = nullptr;  // this thread's own: the posts to try again after a pause
    for (;;) {
      if (failed == nullptr) head_.wait(nullptr, std::memory_order_acquire);
      Waiter* listed = head_.exchange(nullptr, std::memory_order_acquire);
      if (failed != nullptr) {
        std::this_thread::sleep_for(kRetryInterval);
        Waiter* last = failed;
        while (last->nextOwed_ != nullptr) last = last->nextOwed_;
        last->nextOwed_ = listed;
        listed = std::exchange(failed, nullptr);
      }
      while (listed != nullptr) {
        Waiter* current = listed;
        listed = current->nextOwed_;
        current->nextOwed_ = nullptr;
        std::shared_ptr<Waiter> waiter = std::move(current->owedSelf_);
        if (waiter->retryPost()) continue;
        // Still no memory: tried again in the next round.
        waiter->nextOwed_ = failed;
        failed = waiter.get();
        failed->owedSelf_ = std::move(waiter);
      }
    }
  }

  std::atomic<Waiter*> head_{nullptr};
};

Waiter::Waiter() { (void)OwedWakes::instance(); }

void Waiter::Resumption::operator()() const { waiter->resumeNow(); }

void Waiter::arm(std::unique_ptr<Resumer> resumer) noexcept {
  std::unique_lock lock(mutex_);
  if (discarded_) {
    lock.unlock();
    return;  // destroying the handler destroys the coroutine
  }
  resumer_ = std::move(resumer);
  if (early_) {
    // Woken between the coroutine's last look and its suspension. It runs on this thread's
    // strand right now, so its resumption is posted, never run here.
    woken_ = *early_;
    postLocked();
  }
}

std::optional<bool> Waiter::wokenEarly() {
  std::lock_guard lock(mutex_);
  return early_;
}

bool Waiter::wake(bool cancelled) noexcept {
  std::unique_lock lock(mutex_);
  if (!pending_.load(std::memory_order_relaxed)) return false;
  pending_.store(false, std::memory_order_release);
  if (!resumer_) {
    early_ = cancelled;  // not armed yet: the coroutine sees it before it would park
    return true;
  }
  woken_ = cancelled;
  if (RunHere::mayTakeATurn()) {
    // The coroutine may run right here, for a whole turn of its strand: not under this lock. A
    // RunHere thread ends before the context shuts down, so no discard can race with it, and
    // the resumer stays with the waiter until the resumption takes it.
    Resumer* resumer = resumer_.get();
    lock.unlock();
    try {
      resumer->dispatch(Resumption{shared_from_this()});
      return true;
    } catch (...) {
    }
    lock.lock();
    if (resumed_ || discarded_) return true;
    OwedWakes::instance().add(*this);
    return true;
  }
  // The resumption is posted under this waiter's own lock so that a concurrent shutdown of its
  // execution context (discard) either sees it already posted or never posted.
  postLocked();
  return true;
}

void Waiter::postLocked() noexcept {
  try {
    resumer_->post(Resumption{shared_from_this()});
    return;
  } catch (...) {
    // No memory to post it: the handler stays here, and the resumption is posted again later.
  }
  OwedWakes::instance().add(*this);
}

bool Waiter::retryPost() noexcept {
  std::lock_guard lock(mutex_);
  if (resumed_ || discarded_ || !resumer_) return true;
  try {
    resumer_->post(Resumption{shared_from_this()});
    return true;
  } catch (...) {
    return false;
  }
}

void Waiter::resumeNow() {
  std::unique_ptr<Resumer> resumer;
  bool cancelled = false;
  {
    std::lock_guard lock(mutex_);
    // A second resumption (a post that failed after it was queued, then retried) finds nothing.
    if (resumed_ || discarded_ || !resumer_ || !woken_) return;
    resumed_ = true;
    resumer = std::move(resumer_);
    cancelled = *woken_;
  }
  resumer->resume(cancelled);
}

void Waiter::discard() {
  std::unique_ptr<Resumer> resumer;
  {
    std::lock_guard lock(mutex_);
    pending_.store(false, std::memory_order_release);
    discarded_ = true;
    resumer = std::move(resumer_);
  }
  // Destroying the parked handler destroys the coroutine (through its executor); not under lock.
}
namespace {

// Tracks the waiters parked on one execution context, so that its shutdown destroys them
// rather than leaving resumptions aimed at a destroyed context.
class ParkingService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& context) : asio::execution_context::service(context) {}

  bool add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (shutDown_) return false;
    if (waiters_.size() >= purgeAt_) {
      std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& entry) {
        auto parked = entry.lock();
        return !parked || !parked->isPending();
      });
      purgeAt_ = std::max<std::size_t>(64, waiters_.size() * 2);
    }
    waiters_.push_back(waiter);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      shutDown_ = true;
      waiters.swap(waiters_);
    }
    for (auto& entry : waiters) {
      if (auto parked = entry.lock()) parked->discard();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
  std::size_t purgeAt_ = 64;
  bool shutDown_ = false;
};

asio::execution_context::id ParkingService::id;

}  // namespace

bool registerWaiter(asio::execution_context& context, const std::shared_ptr<Waiter>& waiter) {
  return asio::use_service<ParkingService>(context).add(waiter);
}

}  // namespace Concurrency::detail
