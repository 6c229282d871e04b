#pragma once
// Hands work from any thread to a QObject's thread, and never after that object let go: the
// broker and the client library answer on their own threads, and the application's windows
// and models take their results on the main thread only.
//
// The work waits in the kit's mailbox, a queue of our own under a lock every tool can see (Qt's
// event queue is not built for ThreadSanitizer, which would otherwise see each hand-over as a race).

#include <functional>
#include <memory>

#include <QObject>

#include "PellixUI/MainThreadMailbox.h"

namespace PellixApp {

class MainThreadRelay {
 public:
  /// A relay that queues work on `target`'s thread until `detach()`; made on that thread.
  static std::shared_ptr<MainThreadRelay> make(QObject* target) {
    return std::shared_ptr<MainThreadRelay>(new MainThreadRelay(target));
  }

  /// Queues `work` to run on the target's thread on a later turn of its event loop; dropped
  /// once the relay is detached.
  void post(std::function<void()> work) { mailbox_->post(std::move(work)); }

  /// Called on the target's thread before the target goes away.
  void detach() { mailbox_->close(); }

 private:
  explicit MainThreadRelay(QObject* target) : mailbox_(PellixUI::MainThreadMailbox::make(target)) {}
  std::shared_ptr<PellixUI::MainThreadMailbox> mailbox_;
};

}  // namespace PellixApp
