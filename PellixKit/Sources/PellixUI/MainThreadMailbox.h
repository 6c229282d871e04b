#pragma once
// Hands work from any thread to a QObject's thread, and drops it once the object is gone.
//
// The work waits in a queue of our own under a std::mutex, and the target's thread is only
// woken through Qt (a queued call by name). So the hand-over of each piece of work is ordered by
// a lock every tool can see, and nothing of ours is built inside Qt's event queue.

#include <QObject>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace PellixUI {

class MainThreadMailbox;

/// Lives on the target's thread as the target's child; runs what the mailbox holds.
class MailboxReceiver final : public QObject {
  Q_OBJECT

 public:
  MailboxReceiver(std::weak_ptr<MainThreadMailbox> mailbox, QObject* parent)
      : QObject(parent), mailbox_(std::move(mailbox)) {}

 public slots:
  void drain();

 private:
  std::weak_ptr<MainThreadMailbox> mailbox_;
};

class MainThreadMailbox : public std::enable_shared_from_this<MainThreadMailbox> {
 public:
  /// Made on the target's thread.
  static std::shared_ptr<MainThreadMailbox> make(QObject* target);

  /// Queues `work` to run on the target's thread in a later turn of its event loop. Dropped
  /// once the target has closed the mailbox.
  void post(std::function<void()> work);

  /// Called by the target before it goes away; nothing runs afterwards.
  void close();

 private:
  friend class MailboxReceiver;
  std::deque<std::function<void()>> take();

  std::mutex lock_;
  MailboxReceiver* receiver_ = nullptr;  // owned by the target
  std::deque<std::function<void()>> queue_;
};

}  // namespace PellixUI
