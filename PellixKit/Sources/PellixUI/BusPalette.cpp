/*
 * Chooses colours for bus tints and health texts. The palette overloads first decide between light
 * and dark, then pick a fixed colour for that scheme; idle and ordinary text instead derive from
 * the palette's own text colour. Nothing is stored, so callers must ask again after a palette
 * change.
 */
#include "PellixUI/BusPalette.h"

namespace PellixUI {

ColorScheme BusPalette::scheme(const QPalette& palette) {
  // Equal lightness counts as light.
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness()
             ? ColorScheme::dark
             : ColorScheme::light;
}

QColor BusPalette::secondaryColor(const QPalette& palette) {
  QColor c = palette.color(QPalette::WindowText);
  // Replaces any alpha the text colour had rather than multiplying it.
  c.setAlphaF(0.55f);
  return c;
}

QColor BusPalette::color(BusTint tint, ColorScheme scheme) {
  const bool dark = scheme == ColorScheme::dark;
  switch (tint) {
    case BusTint::active:
      return dark ? QColor(48, 209, 88) : QColor(52, 199, 89);
    case BusTint::caution:
      return dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
    case BusTint::fault:
      return dark ? QColor(255, 69, 58) : QColor(255, 59, 48);
    case BusTint::idle:
      // Alpha 153 of 255 is 60 percent opacity.
      return dark ? QColor(235, 235, 245, 153) : QColor(60, 60, 67, 153);
  }
  // Reached only by a value outside the four tints.
  return QColor(Qt::gray);
}

QColor BusPalette::color(BusTint tint, const QPalette& palette) {
  // Idle must be handled before the scheme overload, which would return its fixed greys and ignore
  // the palette's text colour.
  if (tint == BusTint::idle) return secondaryColor(palette);
  return color(tint, scheme(palette));
}

QColor BusPalette::proseColor(PellixProtocol::BusHealth::Severity severity, const QPalette& palette) {
  using Severity = PellixProtocol::BusHealth::Severity;
  switch (severity) {
    case Severity::warning:
      return warningProseColor(scheme(palette));
    case Severity::error:
      return errorProseColor(scheme(palette));
    case Severity::ok:
    case Severity::info:
      break;
  }
  // Ok and info arrive here through the break.
  return palette.color(QPalette::WindowText);
}

QColor BusPalette::warningProseColor(ColorScheme scheme) {
  return scheme == ColorScheme::dark ? QColor::fromRgbF(1.0f, 0.78f, 0.42f) : QColor::fromRgbF(0.6f, 0.31f, 0.0f);
}

QColor BusPalette::errorProseColor(ColorScheme scheme) {
  return scheme == ColorScheme::dark ? QColor::fromRgbF(1.0f, 0.56f, 0.52f) : QColor::fromRgbF(0.7f, 0.09f, 0.07f);
}

}  // namespace PellixUI
