/*
 * A signal handler may do very little, so it writes one byte to a socket pair, and a notifier on
 * the read end runs the callback later from the event loop. The session manager's request reaches
 * the same callback through a Qt signal. The pair is one per process, so the destructor restores
 * the default signal actions before it closes the descriptors the handler writes to.
 */
#include "PellixApp/SystemQuitWatcher.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

namespace PellixApp {

namespace {

// The write end of the pair the signal handler writes one byte to (async-signal-safe).
int signalPipe[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
  // The signal can land between a failed call and the code that reads its errno.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

SystemQuitWatcher::SystemQuitWatcher(std::function<void()> onSystemQuit, QObject* parent)
    : QObject(parent), onSystemQuit_(std::move(onSystemQuit)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) == 0) {
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
      char buffer[16];
      // The socket is non-blocking, so the loop ends once it is empty, and bytes queued by several
      // signals give one callback.
      while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
      }
      if (onSystemQuit_) onSystemQuit_();
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
  }
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
      if (onSystemQuit_) onSystemQuit_();
    });
}

SystemQuitWatcher::~SystemQuitWatcher() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  notifier_.reset();
  for (int& fd : signalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace PellixApp
