#include "Concurrency/detail/Park.h"

#include <algorithm>
#include <vector>

#include "Concurrency/RunHere.h"

namespace Concurrency::detail {

void Waiter::arm(std::unique_ptr<Resumer> resumer) noexcept {
  std::unique_lock lock(mutex_);
  if (discarded_) {
    lock.unlock();
    return;  // destroying the handler destroys the coroutine
  }
  if (early_) {
    // Woken between the coroutine's last look and its suspension. It runs on this thread's
    // strand right now, so its resumption is posted, never run here.
    resumer->post(*early_);
    return;
  }
  resumer_ = std::move(resumer);
}

std::optional<bool> Waiter::wokenEarly() {
  std::lock_guard lock(mutex_);
  return early_;
}

bool Waiter::wake(bool cancelled) {
  std::unique_lock lock(mutex_);
  if (!pending_.load(std::memory_order_relaxed)) return false;
  pending_.store(false, std::memory_order_release);
  if (!resumer_) {
    early_ = cancelled;  // not armed yet: the coroutine sees it before it would park
    return true;
  }
  auto resumer = std::move(resumer_);
  if (RunHere::mayTakeATurn()) {
    // The coroutine may run right here, for a whole turn of its strand: not under this lock. A
    // RunHere thread ends before the context shuts down, so no discard can race with it.
    lock.unlock();
    resumer->dispatch(cancelled);
    return true;
  }
  // The resumption is posted under this waiter's own lock so that a concurrent shutdown of its
  // execution context (discard) either sees it already posted or never posted.
  resumer->post(cancelled);
  return true;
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
