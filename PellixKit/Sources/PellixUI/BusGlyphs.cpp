/*
 * Paints small line pictures for four symbol names and hands them out as pixmaps and icons. A name
 * is first turned into a Glyph, then pixmap() prepares a transparent canvas with a scaled painter,
 * and the drawing code works in fixed grid coordinates without knowing the final size. An unknown
 * name takes the same path and leaves the canvas transparent. Nothing is cached, so each request
 * paints afresh.
 */
#include "PellixUI/BusGlyphs.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace PellixUI {
namespace {

enum class Glyph { none, checkmark, connector, apps, network };

// The match is exact and case-sensitive. A new symbol needs an enumerator, a line here and a case
// in draw(); knows() then follows by itself.
Glyph glyphFor(std::string_view symbol) {
  if (symbol == "checkmark") return Glyph::checkmark;
  if (symbol == "cable.connector") return Glyph::connector;
  if (symbol == "app.connected.to.app.below.fill") return Glyph::apps;
  if (symbol == "network") return Glyph::network;
  return Glyph::none;
}

// Every glyph is drawn on a 16 × 16 grid and scaled to the requested size.
void draw(QPainter& p, Glyph glyph, const QColor& color) {
  // Pen widths are in grid units and scale with the picture: 1.5 becomes 3 at size 32.
  QPen pen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  switch (glyph) {
    case Glyph::none:
      return;
    case Glyph::checkmark: {
      pen.setWidthF(2.0);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      const QPointF points[] = {{3.0, 8.5}, {6.5, 12.0}, {13.0, 4.0}};
      p.drawPolyline(points, 3);
      return;
    }
    case Glyph::connector: {
      p.setPen(pen);
      p.drawLine(QPointF(6.0, 1.5), QPointF(6.0, 4.5));
      p.drawLine(QPointF(10.0, 1.5), QPointF(10.0, 4.5));
      p.setBrush(color);
      p.drawRoundedRect(QRectF(3.5, 4.5, 9.0, 6.5), 1.5, 1.5);
      p.setBrush(Qt::NoBrush);
      QPainterPath cable;
      cable.moveTo(8.0, 11.0);
      cable.cubicTo(8.0, 13.5, 10.5, 13.0, 11.0, 15.0);
      p.drawPath(cable);
      return;
    }
    case Glyph::apps: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawRoundedRect(QRectF(3.0, 0.75, 10.0, 5.5), 1.75, 1.75);
      p.drawRoundedRect(QRectF(3.0, 9.75, 10.0, 5.5), 1.75, 1.75);
      // The boxes are filled without an outline and end at 6.25 and start at 9.75. The line's
      // round caps add 0.75 at each end, so it reaches from 5.75 to 10.25 and joins them without a
      // gap.
      p.setPen(pen);
      p.drawLine(QPointF(8.0, 6.5), QPointF(8.0, 9.5));
      return;
    }
    case Glyph::network: {
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QPointF(8.0, 8.0), 6.5, 6.5);
      p.drawEllipse(QPointF(8.0, 8.0), 2.75, 6.5);
      p.drawLine(QPointF(1.5, 8.0), QPointF(14.5, 8.0));
      // The painter holds its own copy of the pen, so the thinner width takes effect only through
      // the second setPen.
      pen.setWidthF(1.0);
      p.setPen(pen);
      p.drawLine(QPointF(3.0, 4.5), QPointF(13.0, 4.5));
      p.drawLine(QPointF(3.0, 11.5), QPointF(13.0, 11.5));
      return;
    }
  }
}

}  // namespace

bool BusGlyphs::knows(std::string_view symbol) { return glyphFor(symbol) != Glyph::none; }

QPixmap BusGlyphs::pixmap(std::string_view symbol, const QColor& color, int size, qreal devicePixelRatio) {
  // A size of zero or less would give a null pixmap, which cannot be painted on.
  size = std::max(size, 1);
  devicePixelRatio = std::clamp(devicePixelRatio, qreal(1.0), qreal(8.0));
  // Adding 0.5 rounds to the nearest pixel: size 15 at ratio 1.25 is 18.75, which gives 19.
  const int pixels = static_cast<int>(size * devicePixelRatio + 0.5);
  QPixmap pixmap(pixels, pixels);
  // Must be set before the painter opens. The painter then works in device-independent units, so
  // the scale below uses `size`, not `pixels`: size 16 at ratio 2 has 32 pixels but a scale of 1.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 16.0, size / 16.0);
  draw(painter, glyphFor(symbol), color);
  return pixmap;
}

QIcon BusGlyphs::icon(std::string_view symbol, const QColor& color) {
  QIcon icon;
  icon.addPixmap(pixmap(symbol, color, 16));
  icon.addPixmap(pixmap(symbol, color, 32));
  return icon;
}

}  // namespace PellixUI
