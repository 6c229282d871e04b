#pragma once
// The kit's own drawn pictures for the symbol names the appearance rules use ("cable.connector",
// "app.connected.to.app.below.fill", "network") and the row's "checkmark". Qt GUI only.

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <string_view>

namespace PellixUI {

struct BusGlyphs {
  BusGlyphs() = delete;

  /// Whether a picture is drawn for this symbol name.
  static bool knows(std::string_view symbol);

  /// The symbol in `color`, `size` device-independent pixels square, for a screen with the given
  /// pixel ratio; a transparent picture for an unknown name.
  static QPixmap pixmap(std::string_view symbol, const QColor& color, int size, qreal devicePixelRatio = 1.0);

  /// The symbol as an icon (drawn at 16 and 32 pixels).
  static QIcon icon(std::string_view symbol, const QColor& color);
};

}  // namespace PellixUI
