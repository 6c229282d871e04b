#include "PellixApp/ScanSheet.h"

#include <memory>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLayoutItem>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "PellixApp/BusDiagnosticsModel.h"
#include "PellixApp/PlainLabels.h"
#include "PellixApp/SignalGlyphs.h"
#include "PellixUI/BusPalette.h"

namespace PellixApp {

namespace {

/// A small indeterminate progress indicator: an open ring that turns while it is shown.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 30) % 360;
      update();
    });
  }

 protected:
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(PellixUI::BusPalette::secondaryColor(palette()), 2, Qt::SolidLine, Qt::RoundCap));
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.drawArc(ring, -angle_ * 16, 270 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

}  // namespace

ScanSheet::ScanSheet(BusDiagnosticsModel& model, QWidget* parent) : QDialog(parent), model_(model) {
  setWindowModality(Qt::WindowModal);
  setFixedWidth(420);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  body_ = new QWidget(this);
  outer->addWidget(body_);
  update();
}

QPushButton* ScanSheet::button(ScanSheetContent::Button::Action action) const {
  for (const auto& [kind, button] : buttons_)
    if (kind == action) return button;
  return nullptr;
}

void ScanSheet::reject() {
  model_.dismissScan();
  QDialog::reject();
}

void ScanSheet::update() {
  if (!model_.scan()) return;
  content_ = ScanSheetContent::make(*model_.scan(), model_.isScanning());
  setWindowTitle(QString::fromStdString(content_.title));

  // The sheet is small: rebuilt whole for every value.
  auto* fresh = new QWidget(this);
  auto* layout = new QVBoxLayout(fresh);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(16);
  const QPalette palette = this->palette();
  const QColor secondary = PellixUI::BusPalette::secondaryColor(palette);

  auto* title = plainLabel(content_.title, fresh);
  QFont headline = title->font();
  headline.setBold(true);
  title->setFont(headline);
  layout->addWidget(title);

  if (content_.refusal) {
    auto* reason = plainLabel(*content_.refusal, fresh);
    reason->setWordWrap(true);
    setColor(reason, PellixUI::BusPalette::proseColor(PellixProtocol::BusHealth::Severity::warning, palette));
    layout->addWidget(reason);
  } else {
    auto* explanation = plainLabel(content_.explanation, fresh);
    explanation->setWordWrap(true);
    setColor(explanation, secondary);
    layout->addWidget(explanation);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(4);
    for (const auto& row : content_.rows) {
      auto* line = new QHBoxLayout;
      line->setSpacing(8);
      if (row.isTrying) {
        auto* spinner = new Spinner(fresh);
        spinner->setObjectName(QStringLiteral("tryingIndicator"));
        line->addWidget(spinner);
      } else {
        auto* symbol = new QLabel(fresh);
        symbol->setPixmap(SignalGlyphs::pixmap(row.convincing ? "checkmark.circle.fill" : "circle",
                                               SignalGlyphs::color(row.convincing ? SignalColor::green : SignalColor::secondary, palette),
                                               16, devicePixelRatioF()));
        symbol->setFixedWidth(16);
        line->addWidget(symbol);
      }
      auto* rate = plainLabel(row.rate, fresh);
      QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      font.setWeight(row.isConfigured ? QFont::DemiBold : QFont::Normal);
      rate->setFont(font);
      rate->setFixedWidth(70);
      line->addWidget(rate);
      // The adapter's own refusal can be long: it wraps in the room the row leaves it.
      auto* detail = plainLabel(row.detail, fresh);
      detail->setWordWrap(true);
      setColor(detail, secondary);
      line->addWidget(detail, 1);
      rows->addLayout(line);
    }
    layout->addLayout(rows);
  }

  if (content_.verdict) {
    auto* verdict = plainLabel(content_.verdict->text, fresh);
    verdict->setWordWrap(true);
    QFont font = verdict->font();
    if (content_.verdict->emphasised) font.setWeight(QFont::Medium);
    verdict->setFont(font);
    if (content_.verdict->secondary) setColor(verdict, secondary);
    layout->addWidget(verdict);
  }

  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch(1);
  buttons_.clear();
  for (const auto& spec : content_.buttons) {
    auto* button = new QPushButton(QString::fromStdString(spec.title), fresh);
    button->setAutoDefault(false);
    button->setDefault(spec.isDefault);
    const auto action = spec.action;
    const auto rate = spec.bitsPerSecond;
    connect(button, &QPushButton::clicked, this, [this, action, rate] {
      switch (action) {
        case ScanSheetContent::Button::Action::stop:
          model_.cancelScan();
          break;
        case ScanSheetContent::Button::Action::use:
          model_.apply(rate);
          break;
        case ScanSheetContent::Button::Action::done:
          model_.dismissScan();
          break;
      }
    });
    buttonRow->addWidget(button);
    buttons_.emplace_back(action, button);
  }
  layout->addLayout(buttonRow);

  // The layout hands back the old body's item, which is ours to delete.
  std::unique_ptr<QLayoutItem> replaced(this->layout()->replaceWidget(body_, fresh));
  body_->hide();  // may hold the button being clicked: it goes on a later turn
  body_->deleteLater();
  body_ = fresh;
  // The sheet takes the height its content needs at its width, after every change: the new body
  // is shown first, so that the layout counts it, and wrapped texts get all their lines.
  fresh->show();
  this->layout()->activate();
  const int height = this->layout()->hasHeightForWidth() ? this->layout()->totalHeightForWidth(width())
                                                         : this->layout()->totalSizeHint().height();
  const QRect before = geometry();
  setFixedHeight(std::max(height, this->layout()->totalMinimumSize().height()));
  if (isVisible()) keepButtonsInPlace(before);
}

void ScanSheet::keepButtonsInPlace(const QRect& before) {
  // The buttons are at the bottom: the sheet keeps its bottom edge and grows or shrinks upwards,
  // so that "Stop" stays under the pointer while rates are added, and it stays within the
  // screen's available area wherever its window stands.
  QRect frame = geometry();
  frame.moveBottom(before.bottom());
  if (const QScreen* screen = this->screen()) {
    const QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    const QRect room = screen->availableGeometry().marginsRemoved(margins);
    if (frame.bottom() > room.bottom()) frame.moveBottom(room.bottom());
    if (frame.top() < room.top()) frame.moveTop(room.top());
  }
  if (frame != geometry()) setGeometry(frame);
}

}  // namespace PellixApp
