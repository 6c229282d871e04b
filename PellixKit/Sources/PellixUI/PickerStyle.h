#pragma once
// Fonts and colours the picker's widgets share.

#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <string>

namespace PellixUI::PickerStyle {

enum class TextStyle { body, headline, callout, caption };

inline QFont font(const QWidget& widget, TextStyle style) {
  QFont f = widget.font();
  const qreal size = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
  switch (style) {
    case TextStyle::body:
      break;
    case TextStyle::headline:
      f.setBold(true);
      break;
    case TextStyle::callout:
      f.setPointSizeF(size * 0.95);
      break;
    case TextStyle::caption:
      f.setPointSizeF(size * 0.85);
      break;
  }
  return f;
}

/// Sets the colour a label draws its text in; an invalid colour leaves the inherited one.
inline void setTextColor(QLabel* label, const QColor& color) {
  if (!color.isValid()) return;
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
}

/// A label that shows `text` as plain text (never markup), in the given style and colour.
inline QLabel* plainLabel(QWidget* parent, const std::string& text, TextStyle style, const QColor& color,
                          bool wraps) {
  auto* label = new QLabel(parent);  // owned by its parent
  label->setTextFormat(Qt::PlainText);
  // Inside a button or a scroll area a label would take their text role; ours is always this.
  label->setForegroundRole(QPalette::WindowText);
  label->setText(QString::fromStdString(text));
  label->setFont(font(*parent, style));
  label->setWordWrap(wraps);
  setTextColor(label, color);
  return label;
}

}  // namespace PellixUI::PickerStyle
