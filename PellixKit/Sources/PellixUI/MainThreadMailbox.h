#pragma once
// Hands work from any thread to a QObject's thread, and drops it once the object is gone.

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace PellixUI {

class MainThreadMailbox {
 public:
  explicit MainThreadMailbox(QObject* target) : target_(target) {}

  static std::shared_ptr<MainThreadMailbox> make(QObject* target) {
    return std::make_shared<MainThreadMailbox>(target);
  }

  /// Queues `work` to run on the target's thread in a later turn of its event loop. Dropped
  /// when the target has closed the mailbox (or is deleted before the event is delivered).
  void post(std::function<void()> work) {
    std::lock_guard guard(lock_);
    if (!target_) return;
    QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
  }

  /// Called by the target before it goes away; nothing is posted afterwards.
  void close() {
    std::lock_guard guard(lock_);
    target_ = nullptr;
  }

 private:
  std::mutex lock_;
  QObject* target_;
};

}  // namespace PellixUI
