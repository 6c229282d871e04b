/*
 * Draws the diagnostics pictures as vector shapes, so no image files are needed. A caller usually
 * turns a signal into a palette colour with one method and hands that colour to the other, which
 * picks a shape by name and paints it on a transparent pixmap. Coordinates are fractions of the
 * requested size, so one description serves every size, and neither method keeps state between
 * calls.
 */
#include "PellixApp/SignalGlyphs.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "PellixUI/BusPalette.h"

namespace PellixApp {

QColor SignalGlyphs::color(SignalColor color, const QPalette& palette) {
  const auto scheme = PellixUI::BusPalette::scheme(palette);
  switch (color) {
    case SignalColor::green:
      return PellixUI::BusPalette::color(PellixUI::BusTint::active, scheme);
    case SignalColor::orange:
      return PellixUI::BusPalette::color(PellixUI::BusTint::caution, scheme);
    case SignalColor::red:
      return PellixUI::BusPalette::color(PellixUI::BusTint::fault, scheme);
    case SignalColor::secondary:
      // Secondary comes from the palette itself, not from the scheme's tints.
      return PellixUI::BusPalette::secondaryColor(palette);
  }
  // Reached only by a value outside the enumerators, which then shows as secondary.
  return PellixUI::BusPalette::secondaryColor(palette);
}

QPixmap SignalGlyphs::pixmap(std::string_view symbol, const QColor& color, int size, qreal devicePixelRatio) {
  // Rounded up so that a fractional ratio never cuts the picture short: 15 at 1.25 is 18.75,
  // giving 19 device pixels.
  QPixmap pixmap(static_cast<int>(std::ceil(size * devicePixelRatio)), static_cast<int>(std::ceil(size * devicePixelRatio)));
  // Set before the painter is created, so that all drawing below is in logical units from 0 to
  // size.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined; this clearing is also the whole result for an unknown
  // name.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  const QRectF box(s * 0.08, s * 0.08, s * 0.84, s * 0.84);
  // A tenth of the size, but at least 1.2, which takes over below size 12. At 16 the pen is 1.6
  // wide, and its outer half, 0.8, fits in the box's margin of 1.28.
  const qreal stroke = std::max<qreal>(1.2, s / 10);
  QPen outline(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  QPen white(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

  if (symbol == "checkmark.circle.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(box);
    painter.setPen(white);
    QPainterPath check;
    check.moveTo(s * 0.3, s * 0.52);
    check.lineTo(s * 0.44, s * 0.66);
    check.lineTo(s * 0.70, s * 0.36);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(check);
  } else if (symbol == "exclamationmark.triangle.fill") {
    QPainterPath triangle;
    triangle.moveTo(s / 2, s * 0.08);
    triangle.lineTo(s * 0.96, s * 0.9);
    triangle.lineTo(s * 0.04, s * 0.9);
    triangle.closeSubpath();
    painter.fillPath(triangle, color);
    painter.setPen(white);
    painter.drawLine(QPointF(s / 2, s * 0.36), QPointF(s / 2, s * 0.6));
    // The round cap turns this point into a dot as wide as the pen.
    painter.drawPoint(QPointF(s / 2, s * 0.76));
  } else if (symbol == "xmark.octagon.fill") {
    QPolygonF octagon;
    for (int i = 0; i < 8; ++i) {
      // Starting at 22.5 degrees puts flat sides, not corners, at the top, bottom, left and right.
      const double angle = (22.5 + 45.0 * i) * M_PI / 180.0;
      octagon << QPointF(s / 2 + s * 0.44 * std::cos(angle), s / 2 + s * 0.44 * std::sin(angle));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPolygon(octagon);
    painter.setPen(white);
    painter.drawLine(QPointF(s * 0.35, s * 0.35), QPointF(s * 0.65, s * 0.65));
    painter.drawLine(QPointF(s * 0.65, s * 0.35), QPointF(s * 0.35, s * 0.65));
  } else if (symbol == "questionmark.circle" || symbol == "minus.circle" || symbol == "circle" ||
             symbol == "bolt.horizontal.circle") {
    painter.setPen(outline);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(box);
    if (symbol == "minus.circle") {
      painter.drawLine(QPointF(s * 0.32, s / 2), QPointF(s * 0.68, s / 2));
    } else if (symbol == "questionmark.circle") {
      QFont font = painter.font();
      // Truncated to whole pixels: size 16 gives 9.
      font.setPixelSize(static_cast<int>(s * 0.6));
      font.setBold(true);
      painter.setFont(font);
      painter.drawText(box, Qt::AlignCenter, QStringLiteral("?"));
    } else if (symbol == "bolt.horizontal.circle") {
      QPainterPath bolt;
      bolt.moveTo(s * 0.25, s * 0.5);
      bolt.lineTo(s * 0.45, s * 0.4);
      bolt.lineTo(s * 0.55, s * 0.6);
      bolt.lineTo(s * 0.75, s * 0.5);
      painter.drawPath(bolt);
    }
  } else if (symbol == "point.3.connected.trianglepath.dotted") {
    // Three points at the corners of a triangle, joined by a path whose base is dotted.
    const QPointF top(s / 2, s * 0.2), left(s * 0.18, s * 0.8), right(s * 0.82, s * 0.8);
    painter.setPen(QPen(color, std::max<qreal>(1.0, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(left, top);
    painter.drawLine(top, right);
    // Without a pen the dots and corner discs keep their exact radii; drawn after the lines, the
    // discs cover the line ends.
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const qreal dot = std::max<qreal>(0.6, s / 22);
    for (const qreal at : {0.36, 0.5, 0.64}) painter.drawEllipse(QPointF(s * at, s * 0.8), dot, dot);
    const qreal point = std::max<qreal>(1.4, s * 0.14);
    for (const QPointF& corner : {top, left, right}) painter.drawEllipse(corner, point, point);
  } else if (symbol == "circle.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(box);
  }
  return pixmap;
}

}  // namespace PellixApp
