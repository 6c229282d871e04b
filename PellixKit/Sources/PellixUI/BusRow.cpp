#include "PellixUI/BusRow.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "PellixUI/BusAppearance.h"
#include "PellixUI/BusGlyphs.h"
#include "PellixUI/BusPalette.h"
#include "PellixUI/ModuleText.h"
#include "PellixUI/PickerStyle.h"

namespace PellixUI {

using PickerStyle::TextStyle;

BusRow::BusRow(BusListItem bus, bool isSelected, QWidget* parent)
    : QWidget(parent), bus_(std::move(bus)), isSelected_(isSelected) {
  auto* row = new QHBoxLayout(this);  // Qt widgets and layouts belong to their parents
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);

  check_ = new QLabel(this);
  check_->setFixedWidth(16);
  symbol_ = new QLabel(this);
  symbol_->setFixedWidth(16);
  row->addWidget(check_, 0, Qt::AlignTop);
  row->addWidget(symbol_, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  title_ = PickerStyle::plainLabel(this, bus_.title(), TextStyle::body, QColor(), false);
  detail_ = PickerStyle::plainLabel(this, bus_.detail(), TextStyle::caption, QColor(), false);
  texts->addWidget(title_);
  texts->addWidget(detail_);
  if (const auto summary = bus_.summary()) {
    summary_ = PickerStyle::plainLabel(this, *summary, TextStyle::caption, QColor(), true);
    texts->addWidget(summary_);
  }
  row->addLayout(texts, 1);

  setToolTip(QString::fromStdString(BusAppearance::stateDescription(bus_)));
  restyle();
}

void BusRow::restyle() {
  // The colours follow the row's palette, which it takes from wherever it is placed.
  const QPalette& p = palette();
  PickerStyle::setTextColor(title_, p.color(QPalette::WindowText));
  PickerStyle::setTextColor(detail_, BusPalette::secondaryColor(p));
  if (summary_) PickerStyle::setTextColor(summary_, BusPalette::proseColor(bus_.summarySeverity(), p));
  paintGlyphs();
}

void BusRow::setSelected(bool selected) {
  if (selected == isSelected_) return;
  isSelected_ = selected;
  paintGlyphs();
}

QString BusRow::accessibleLabel() const {
  QStringList parts{QString::fromStdString(bus_.title()), QString::fromStdString(bus_.detail()),
                    QString::fromStdString(BusAppearance::stateDescription(bus_))};
  if (isSelected_) parts << QString::fromStdString(moduleString("selected"));
  return parts.join(QStringLiteral(", "));
}

void BusRow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
}

void BusRow::paintGlyphs() {
  const qreal ratio = devicePixelRatioF();
  const QColor accent = palette().color(QPalette::Highlight);
  // A transparent checkmark keeps the rows aligned whether chosen or not.
  check_->setPixmap(BusGlyphs::pixmap("checkmark", isSelected_ ? accent : QColor(Qt::transparent), 16, ratio));
  symbol_->setPixmap(BusGlyphs::pixmap(BusAppearance::symbol(bus_.kind),
                                       BusPalette::color(BusAppearance::tint(bus_), palette()), 16, ratio));
  setAccessibleName(accessibleLabel());
  setAccessibleDescription(QString());
}

}  // namespace PellixUI
