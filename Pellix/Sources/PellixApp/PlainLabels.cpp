/*
 * Builds labels that never interpret markup, and recolours a label through its palette.
 */
#include "PellixApp/PlainLabels.h"

#include <QLabel>

namespace PellixApp {

QLabel* plainLabel(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  // QLabel's default format would render a text that looks like HTML as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(text));
  return label;
}

void setColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

}  // namespace PellixApp
