/*
 * Posted work waits in a locked queue until a queued drain() on the target's thread takes the
 * whole batch and runs it in order, outside the lock, so work may itself post or close.
 */
#include "PellixUI/MainThreadMailbox.h"

#include <QMetaObject>

namespace PellixUI {

std::shared_ptr<MainThreadMailbox> MainThreadMailbox::make(QObject* target) {
  auto mailbox = std::make_shared<MainThreadMailbox>();
  mailbox->receiver_ = new MailboxReceiver(mailbox, target);  // owned by the target
  return mailbox;
}

void MainThreadMailbox::post(std::function<void()> work) {
  std::lock_guard guard(lock_);
  if (!receiver_) return;
  queue_.push_back(std::move(work));
  // Only a post that finds the queue empty wakes the target: three posts before a drain cost one
  // call.
  if (queue_.size() == 1) QMetaObject::invokeMethod(receiver_, "drain", Qt::QueuedConnection);
}

void MainThreadMailbox::close() {
  std::lock_guard guard(lock_);
  // post() uses this raw pointer under the same lock, so close before the receiver is deleted.
  receiver_ = nullptr;
  queue_.clear();
}

std::deque<std::function<void()>> MainThreadMailbox::take() {
  std::lock_guard guard(lock_);
  std::deque<std::function<void()>> work;
  if (receiver_) work.swap(queue_);
  return work;
}

void MailboxReceiver::drain() {
  auto mailbox = mailbox_.lock();
  if (!mailbox) return;
  auto work = mailbox->take();
  while (!work.empty()) {
    auto next = std::move(work.front());
    work.pop_front();
    next();
    // The work may have closed the mailbox (its target is going away): stop there.
    std::lock_guard guard(mailbox->lock_);
    if (!mailbox->receiver_) return;
  }
}

}  // namespace PellixUI
