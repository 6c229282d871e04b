#pragma once
// Hands work from any thread to a QObject's thread, and never after that object let go: the
// broker and the client library answer on their own threads, and the application's windows
// and models take their results on the main thread only.

#include <functional>
#include <memory>
#include <mutex>

#include <QMetaObject>
#include <QObject>

namespace PellixApp {

class MainThreadRelay {
 public:
  /// A relay that queues work on `target`'s thread until `detach()`.
  static std::shared_ptr<MainThreadRelay> make(QObject* target) {
    return std::shared_ptr<MainThreadRelay>(new MainThreadRelay(target));
  }

  /// Queues `work` to run on the target's thread on a later turn of its event loop; dropped
  /// once the relay is detached (work already queued is dropped with the target itself).
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (target_ == nullptr) return;
    QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
  }

  /// Called on the target's thread before the target goes away.
  void detach() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
  }

 private:
  explicit MainThreadRelay(QObject* target) : target_(target) {}
  std::mutex mutex_;
  QObject* target_;
};

}  // namespace PellixApp
