#pragma once
// One QApplication for the whole suite (offscreen), and a wait that turns the Qt event loop
// until a condition holds or a generous deadline passes.

#include <chrono>
#include <functional>

#include <QApplication>
#include <QTemporaryDir>
#include <QThread>

namespace PellixAppTesting {

/// Turns the event loop until `condition` holds; false after `limit` (a hang, not a timing).
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::yieldCurrentThread();
  }
  return true;
}

}  // namespace PellixAppTesting
