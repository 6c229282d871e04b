#pragma once
// Turns the ways the system ends a session into one callback on the main thread: SIGTERM,
// SIGHUP and the session manager's request to save state. Such a quit asks nothing.

#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

namespace PellixApp {

class SystemQuitWatcher : public QObject {
  Q_OBJECT
 public:
  /// Installs the signal handlers; at most one watcher per process.
  explicit SystemQuitWatcher(std::function<void()> onSystemQuit, QObject* parent = nullptr);
  ~SystemQuitWatcher() override;

 private:
  std::function<void()> onSystemQuit_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace PellixApp
