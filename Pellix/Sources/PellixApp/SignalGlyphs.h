#pragma once
// The small pictures of the diagnostics window and the scan sheet, drawn here: a filled circle
// with a check, a triangle with an exclamation mark, an octagon with a cross, a circle with a
// question mark or a minus, an empty circle, and a dot; and the tray's healthy icon, three points
// joined by a path.

#include <string_view>

#include <QColor>
#include <QPalette>
#include <QPixmap>

#include "PellixApp/DiagnosticsText.h"

namespace PellixApp {

struct SignalGlyphs {
  SignalGlyphs() = delete;
  /// Knows "checkmark.circle.fill", "exclamationmark.triangle.fill", "xmark.octagon.fill",
  /// "questionmark.circle", "minus.circle", "circle", "circle.fill", "bolt.horizontal.circle" and
  /// "point.3.connected.trianglepath.dotted";
  /// a transparent picture for any other name.
  static QPixmap pixmap(std::string_view symbol, const QColor& color, int size, qreal devicePixelRatio = 1.0);
  static QColor color(SignalColor color, const QPalette& palette);
};

}  // namespace PellixApp
