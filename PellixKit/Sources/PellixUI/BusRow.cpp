#include "PellixUI/BusRow.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

#include <functional>
#include <optional>

#include "PellixUI/BusAppearance.h"
#include "PellixUI/BusGlyphs.h"
#include "PellixUI/BusPalette.h"
#include "PellixUI/ModuleText.h"
#include "PellixUI/PickerStyle.h"

namespace PellixUI {

using PickerStyle::TextStyle;

namespace {

const QString ellipsis = QStringLiteral("\u2026");

// A label that shows as much of its whole text as its width allows, by a rule of its owner,
// recomputed whenever its width or font changes. Its preferred width is the whole text's, its
// least width a few characters, so a layout may shrink it.
class FittedLabel final : public QLabel {
 public:
  using Fit = std::function<QString(const QString& whole, const QFontMetrics&, int width)>;

  FittedLabel(QWidget* parent, TextStyle style, bool wraps, Fit fit, std::function<void()> onRefit)
      : QLabel(parent), fit_(std::move(fit)), onRefit_(std::move(onRefit)) {
    setTextFormat(Qt::PlainText);
    setForegroundRole(QPalette::WindowText);  // inside a button it would take the button's role
    setFont(PickerStyle::font(*parent, style));
    setWordWrap(wraps);
  }

  void setWhole(const QString& whole) {
    whole_ = whole;
    refit();
    updateGeometry();
  }
  const QString& whole() const { return whole_; }
  bool isShortened() const { return text() != whole_; }

  QSize sizeHint() const override {
    QSize size = QLabel::sizeHint();
    if (!wordWrap()) size.setWidth(fontMetrics().horizontalAdvance(whole_) + contentsMargins().left() +
                                   contentsMargins().right());
    return size;
  }
  QSize minimumSizeHint() const override {
    QSize size = QLabel::minimumSizeHint();
    size.setWidth(std::min(size.width(), fontMetrics().horizontalAdvance(ellipsis) * 4));
    return size;
  }
  int heightForWidth(int width) const override {
    if (!wordWrap()) return QLabel::heightForWidth(width);
    // The height of the text as it will be shown at that width.
    const int inner = width - contentsMargins().left() - contentsMargins().right();
    const QRect bounds = fontMetrics().boundingRect(QRect(0, 0, std::max(inner, 1), 100000),
                                                    Qt::TextWordWrap | Qt::AlignLeft,
                                                    fit_(whole_, fontMetrics(), inner));
    return bounds.height() + contentsMargins().top() + contentsMargins().bottom();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    laidOut_ = true;
    refit();
  }
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) refit();
  }

 private:
  void refit() {
    // Until a layout has given the label its width, it shows the whole text.
    const QString shown = laidOut_ ? fit_(whole_, fontMetrics(), contentsRect().width()) : whole_;
    if (shown == text()) return;
    setText(shown);
    if (onRefit_) onRefit_();
  }

  Fit fit_;
  std::function<void()> onRefit_;
  QString whole_;
  bool laidOut_ = false;
};

// Wrapping text: only a word wider than the whole line is shortened, in its middle.
QString fitWords(const QString& whole, const QFontMetrics& metrics, int width) {
  if (width <= 0) return whole;
  QStringList words = whole.split(QLatin1Char(' '));
  for (auto& word : words)
    if (metrics.horizontalAdvance(word) > width) word = metrics.elidedText(word, Qt::ElideMiddle, width);
  return words.join(QLatin1Char(' '));
}

FittedLabel* fitted(QLabel* label) { return static_cast<FittedLabel*>(label); }

// The row as assistive technology sees it: one element named by the row's label, its labels
// and symbols hidden.
class RowAccessible final : public QAccessibleWidget {
 public:
  explicit RowAccessible(BusRow* row) : QAccessibleWidget(row, QAccessible::ListItem), row_(row) {}

  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return row_->accessibleLabel();
    if (t == QAccessible::Description) return {};
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    s.selected = row_->isSelected();
    return s;
  }

 private:
  BusRow* row_;
};

QAccessibleInterface* rowAccessibleFactory(const QString&, QObject* object) {
  // Qt's accessibility cache owns the interfaces it is given.
  if (auto* row = qobject_cast<BusRow*>(object)) return new RowAccessible(row);
  return nullptr;
}

}  // namespace

BusRow::BusRow(BusListItem bus, bool isSelected, QWidget* parent)
    : QWidget(parent), bus_(std::move(bus)), isSelected_(isSelected) {
  static const bool accessibleRows = (QAccessible::installFactory(rowAccessibleFactory), true);
  (void)accessibleRows;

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
  const auto refitted = [this] { refreshToolTip(); };
  title_ = new FittedLabel(this, TextStyle::body, true, fitWords, refitted);
  detail_ = new FittedLabel(
      this, TextStyle::caption, false,
      [this](const QString&, const QFontMetrics& metrics, int width) { return fittedDetail(bus_, metrics, width); },
      refitted);
  summary_ = new FittedLabel(this, TextStyle::caption, true, fitWords, refitted);
  texts->addWidget(title_);
  texts->addWidget(detail_);
  texts->addWidget(summary_);
  row->addLayout(texts, 1);

  refreshTexts();
  restyle();
}

void BusRow::setBus(BusListItem bus) {
  if (bus == bus_) return;
  bus_ = std::move(bus);
  refreshTexts();
  restyle();
}

QLabel* BusRow::summaryLabel() const { return bus_.summary() ? summary_ : nullptr; }

void BusRow::refreshTexts() {
  fitted(title_)->setWhole(QString::fromStdString(bus_.title()));
  fitted(detail_)->setWhole(QString::fromStdString(bus_.detail()));
  const auto summary = bus_.summary();
  fitted(summary_)->setWhole(summary ? QString::fromStdString(*summary) : QString());
  summary_->setVisible(summary.has_value());
  refreshToolTip();
}

void BusRow::refreshToolTip() {
  if (!title_ || !detail_ || !summary_) return;  // still being made
  // The state description; whatever the row had to shorten comes first, whole.
  QStringList lines;
  if (fitted(title_)->isShortened()) lines << fitted(title_)->whole();
  if (fitted(detail_)->isShortened()) lines << fitted(detail_)->whole();
  lines << QString::fromStdString(BusAppearance::stateDescription(bus_));
  const QString tip = lines.join(QLatin1Char('\n'));
  if (tip == toolTip()) return;
  setToolTip(tip);
  emit presentationChanged();
}

QString BusRow::fittedDetail(const BusListItem& bus, const QFontMetrics& metrics, int width) {
  const std::string detail = bus.detail();
  const QString whole = QString::fromStdString(detail);
  if (width <= 0 || metrics.horizontalAdvance(whole) <= width) return whole;

  const std::string& serialText = bus.device.serialNumber ? *bus.device.serialNumber : std::string();
  std::string head = bus.device.name;
  if (!serialText.empty()) head += " (" + serialText + ")";
  if (!detail.starts_with(head)) return metrics.elidedText(whole, Qt::ElideMiddle, width);
  const QString name = QString::fromStdString(bus.device.name);
  const QString serial = QString::fromStdString(serialText);
  const QString tail = QString::fromStdString(detail.substr(head.size()));  // the markers
  auto compose = [&](const QString& n, const QString& s) {
    return serial.isEmpty() ? n + tail : n + QStringLiteral(" (") + s + QStringLiteral(")") + tail;
  };
  auto fits = [&](const QString& text) { return metrics.horizontalAdvance(text) <= width; };

  // First the serial number gives way, from its middle: its start and end tell adapters apart.
  if (!serial.isEmpty()) {
    const int room = width - metrics.horizontalAdvance(compose(name, QString()));
    if (room >= metrics.horizontalAdvance(ellipsis) * 3) {
      const QString shown = compose(name, metrics.elidedText(serial, Qt::ElideMiddle, room));
      if (fits(shown)) return shown;
    }
  }
  // Then the name as well.
  const QString serialShown = serial.isEmpty() ? QString() : ellipsis;
  const int room = width - metrics.horizontalAdvance(compose(QString(), serialShown));
  if (room > 0) {
    const QString shown = compose(metrics.elidedText(name, Qt::ElideMiddle, room), serialShown);
    if (fits(shown)) return shown;
  }
  // Not even the markers fit: the end goes.
  return metrics.elidedText(whole, Qt::ElideRight, width);
}

void BusRow::restyle() {
  // The colours follow the row's palette, which it takes from wherever it is placed.
  const QPalette& p = palette();
  PickerStyle::setTextColor(title_, p.color(QPalette::WindowText));
  PickerStyle::setTextColor(detail_, BusPalette::secondaryColor(p));
  PickerStyle::setTextColor(summary_, BusPalette::proseColor(bus_.summarySeverity(), p));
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
  const QString label = accessibleLabel();
  if (label != accessibleName()) {
    setAccessibleName(label);
    emit presentationChanged();
  }
}

}  // namespace PellixUI
