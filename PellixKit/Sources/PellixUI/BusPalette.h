#pragma once
// The colours of the bus appearance rules, for light and dark surroundings. Qt GUI values only
// (no widgets), so the tray application colours its menus with the same palette.

#include <QColor>
#include <QPalette>

#include "PellixProtocol/Payloads.h"
#include "PellixUI/BusAppearance.h"

namespace PellixUI {

/// Whether text is drawn on light or dark surroundings.
enum class ColorScheme { light, dark };

struct BusPalette {
  BusPalette() = delete;

  /// Dark when the palette's window colour is darker than its window text (Qt 6.4 has no
  /// colour-scheme query of its own).
  static ColorScheme scheme(const QPalette& palette);

  /// The secondary text colour: the palette's text colour at reduced opacity.
  static QColor secondaryColor(const QPalette& palette);

  /// The colour of a tint: green, orange, red, or the secondary text colour for idle.
  static QColor color(BusTint tint, const QPalette& palette);
  static QColor color(BusTint tint, ColorScheme scheme);

  /// The colour of text that states a health finding: the primary text colour for ok and info,
  /// the named warning and error text colours otherwise.
  static QColor proseColor(PellixProtocol::BusHealth::Severity severity, const QPalette& palette);

  /// "PellixWarningText": dark (1.0, 0.78, 0.42), light (0.6, 0.31, 0.0).
  static QColor warningProseColor(ColorScheme scheme);
  /// "PellixErrorText": dark (1.0, 0.56, 0.52), light (0.7, 0.09, 0.07).
  static QColor errorProseColor(ColorScheme scheme);
};

}  // namespace PellixUI
