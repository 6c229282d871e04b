#pragma once

#include <memory>
#include <mutex>

namespace PellixClient {

/// One callback that any thread may set or replace at any time while another thread calls it.
/// `get()` hands out the current callback; a caller keeps it alive while calling, so a
/// replacement never destroys a callback that is still running.
template <class F>
class CallbackSlot {
 public:
  void set(F callback) {
    auto value = callback ? std::make_shared<const F>(std::move(callback)) : nullptr;
    std::lock_guard guard(lock_);
    value_.swap(value);
  }
  std::shared_ptr<const F> get() const {
    std::lock_guard guard(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const F> value_;
};

}  // namespace PellixClient
