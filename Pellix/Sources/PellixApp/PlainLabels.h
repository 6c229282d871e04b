#pragma once
// Labels of the application's windows: their texts are data (bus names, device and peer texts),
// so they are always shown as plain text, never as markup.

#include <string>

#include <QColor>

class QLabel;
class QWidget;

namespace PellixApp {

/// A label showing `text` as plain text.
QLabel* plainLabel(const std::string& text, QWidget* parent);
/// Draws the label's text in `color`.
void setColor(QLabel* label, const QColor& color);

}  // namespace PellixApp
