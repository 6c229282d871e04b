#pragma once
// One QApplication for the whole suite (offscreen), and a wait that turns the Qt event loop
// until a condition holds or a generous deadline passes; what the tests measure colours with; and
// how a failing check shows a rectangle.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>

#include <QApplication>
#include <QColor>
#include <QRect>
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

/// The contrast ratio of two colours, from their relative luminances (1 to 21).
inline double contrastRatio(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& color) {
    const auto channel = [](double value) {
      return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/// A rectangle as "WxH+X+Y".
inline std::string frameText(const QRect& r) {
  return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
         std::to_string(r.y());
}

}  // namespace PellixAppTesting

/// GoogleTest's printer of a rectangle, beside QRect where it is looked up: "560x576+232+0".
inline void PrintTo(const QRect& rect, std::ostream* out) { *out << PellixAppTesting::frameText(rect); }
