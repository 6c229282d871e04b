#include "PellixApp/DiagnosticsView.h"

#include <ctime>

#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "PellixApp/AppText.h"
#include "PellixApp/BusDiagnosticsModel.h"
#include "PellixApp/DiagnosticsText.h"
#include "PellixApp/ScanSheet.h"
#include "PellixApp/SignalGlyphs.h"
#include "PellixUI/BusGlyphs.h"
#include "PellixUI/BusPalette.h"

namespace PellixApp {

namespace {

QLabel* plainLabel(const std::string& text, QWidget* parent, bool wraps = true) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(text));
  label->setWordWrap(wraps);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

void setColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

void setWeight(QLabel* label, QFont::Weight weight, qreal scale = 1.0) {
  QFont font = label->font();
  font.setWeight(weight);
  if (scale != 1.0 && font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
}

QLabel* symbolLabel(const QPixmap& pixmap, int width, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(pixmap);
  label->setFixedWidth(width);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  return label;
}

/// A section: its heading, then its content.
QWidget* section(const char* title, QWidget* body, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* heading = plainLabel(appString(title, "Diagnostics section heading"), box);
  setWeight(heading, QFont::Bold);
  layout->addWidget(heading);
  body->setParent(box);
  layout->addWidget(body);
  return box;
}

QWidget* grid(const std::vector<LabelledRow>& rows, bool fixedDigits, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QGridLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setHorizontalSpacing(16);
  layout->setVerticalSpacing(6);
  const QColor secondary = PellixUI::BusPalette::secondaryColor(box->palette());
  int line = 0;
  for (const auto& row : rows) {
    auto* label = plainLabel(row.label, box, false);
    setColor(label, secondary);
    layout->addWidget(label, line, 0, Qt::AlignRight | Qt::AlignTop);
    // Values keep their own line breaks; a long one widens the column (the area scrolls).
    auto* value = plainLabel(row.value, box, false);
    if (fixedDigits) value->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(value, line, 1, Qt::AlignLeft | Qt::AlignTop);
    ++line;
  }
  layout->setColumnStretch(1, 1);
  return box;
}

}  // namespace

DiagnosticsView::DiagnosticsView(BusDiagnosticsModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  now = [] { return static_cast<double>(std::time(nullptr)); };
  setMinimumSize(520, 480);
  stack_ = new QStackedLayout(this);

  auto* loading = new QWidget(this);
  auto* loadingLayout = new QVBoxLayout(loading);
  auto* spinner = new QProgressBar(loading);
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setMaximumWidth(120);
  loadingLayout->addStretch(1);
  loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
  loadingLayout->addStretch(1);
  stack_->addWidget(loading);

  auto* shown = new QWidget(this);
  auto* shownLayout = new QVBoxLayout(shown);
  shownLayout->setContentsMargins(0, 0, 0, 0);
  shownLayout->setSpacing(0);
  scroll_ = new QScrollArea(shown);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  shownLayout->addWidget(scroll_, 1);
  auto* divider = new QFrame(shown);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  shownLayout->addWidget(divider);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(12, 12, 12, 12);
  copy_ = new QPushButton(appQString("Copy Report", "Diagnostics button: copy the text dump"), shown);
  scan_ = new QPushButton(appQString("Find Bit Rate…", "Diagnostics button: listen at every standard rate"), shown);
  bar->addWidget(copy_);
  bar->addStretch(1);
  bar->addWidget(scan_);
  shownLayout->addLayout(bar);
  stack_->addWidget(shown);

  connect(copy_, &QPushButton::clicked, this, [this] { model_.copyReport(); });
  connect(scan_, &QPushButton::clicked, this, [this] { model_.runScan(); });
  connect(&model_, &BusDiagnosticsModel::changed, this, [this] { reload(); });
  reload();
}

DiagnosticsView::~DiagnosticsView() = default;

bool DiagnosticsView::isLoading() const { return stack_->currentIndex() == 0; }

void DiagnosticsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_.start();
}

void DiagnosticsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Minimising is not disappearing: only a hide of our own stops the polling and any scan.
  if (!event->spontaneous()) model_.stop();
}

void DiagnosticsView::reload() {
  const auto& record = model_.diagnostics();
  if (!record) {
    stack_->setCurrentIndex(0);
    updateSheet();
    return;
  }
  const auto& d = *record;
  const QPalette palette = this->palette();
  const QColor secondary = PellixUI::BusPalette::secondaryColor(palette);
  const int scrolled = scroll_->verticalScrollBar()->value();

  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(20);

  // Header: kind symbol, name and subtitle, and a badge once the bus is gone.
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  const auto symbol = DiagnosticsText::headerSymbol(d);
  header->addWidget(symbolLabel(PellixUI::BusGlyphs::pixmap(symbol.name, PellixUI::BusPalette::color(symbol.color.tint, palette),
                                                            30, devicePixelRatioF()),
                                40, column),
                    0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* name = plainLabel(d.name, column);
  setWeight(name, QFont::DemiBold, 1.6);
  titles->addWidget(name);
  auto* subtitle = plainLabel(DiagnosticsText::subtitle(d), column);
  setColor(subtitle, secondary);
  titles->addWidget(subtitle);
  header->addLayout(titles, 1);
  if (model_.isGone()) {
    auto* gone = new QHBoxLayout;
    gone->addWidget(symbolLabel(SignalGlyphs::pixmap("bolt.horizontal.circle", secondary, 14, devicePixelRatioF()), 16, column));
    auto* goneText = plainLabel(
        appString("No longer present", "Diagnostics header badge: the bus went away while the window was open"), column, false);
    goneText->setObjectName(QStringLiteral("goneBadge"));
    setColor(goneText, secondary);
    gone->addWidget(goneText);
    header->addLayout(gone);
  }
  layout->addLayout(header);

  if (const auto banner = DiagnosticsText::verdict(d)) {
    auto* frame = new QFrame(column);
    frame->setObjectName(QStringLiteral("verdictBanner"));
    frame->setAutoFillBackground(true);
    QPalette framePalette = frame->palette();
    QColor fill = secondary;
    fill.setAlphaF(0.12);
    framePalette.setColor(QPalette::Window, fill);
    frame->setPalette(framePalette);
    auto* bannerLayout = new QHBoxLayout(frame);
    bannerLayout->setContentsMargins(12, 12, 12, 12);
    bannerLayout->setSpacing(10);
    const QColor prose = PellixUI::BusPalette::proseColor(banner->severity, palette);
    bannerLayout->addWidget(symbolLabel(SignalGlyphs::pixmap("exclamationmark.triangle.fill", prose, 20, devicePixelRatioF()), 22, frame),
                            0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* text = plainLabel(banner->text, frame);
    setWeight(text, QFont::Medium);
    setColor(text, prose);
    texts->addWidget(text);
    if (banner->explanation) {
      auto* explanation = plainLabel(*banner->explanation, frame);
      setColor(explanation, secondary);
      texts->addWidget(explanation);
    }
    bannerLayout->addLayout(texts, 1);
    layout->addWidget(frame);
  }

  auto* checks = new QWidget;
  auto* checksLayout = new QVBoxLayout(checks);
  checksLayout->setContentsMargins(0, 0, 0, 0);
  checksLayout->setSpacing(10);
  for (const auto& check : DiagnosticsText::checks(d)) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(symbolLabel(SignalGlyphs::pixmap(check.symbol, SignalGlyphs::color(check.color, palette), 14, devicePixelRatioF()),
                               16, checks),
                   0, Qt::AlignTop);
    auto* title = plainLabel(check.title, checks, false);
    setWeight(title, QFont::Medium);
    row->addWidget(title, 0, Qt::AlignTop);
    auto* detail = plainLabel(check.detail, checks);
    setColor(detail, secondary);
    row->addWidget(detail, 1, Qt::AlignTop);
    checksLayout->addLayout(row);
  }
  layout->addWidget(section("Checks", checks, column));
  layout->addWidget(section("Interface", grid(DiagnosticsText::interfaceRows(d), false, nullptr), column));
  layout->addWidget(section("Counters", grid(DiagnosticsText::counterRows(d, now ? now() : 0), true, nullptr), column));

  auto* apps = new QWidget;
  auto* appsLayout = new QVBoxLayout(apps);
  appsLayout->setContentsMargins(0, 0, 0, 0);
  appsLayout->setSpacing(4);
  const auto appRows = DiagnosticsText::apps(d);
  if (appRows.empty()) {
    auto* nothing = plainLabel(appString("Nothing has this bus open.", "Diagnostics: no client apps are attached"), apps);
    setColor(nothing, secondary);
    appsLayout->addWidget(nothing);
  }
  for (const auto& app : appRows) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(symbolLabel(SignalGlyphs::pixmap("circle.fill",
                                                    SignalGlyphs::color(app.isLive ? SignalColor::green : SignalColor::secondary, palette),
                                                    7, devicePixelRatioF()),
                               8, apps),
                   0, Qt::AlignVCenter);
    row->addWidget(plainLabel(app.name, apps, false));
    auto* state = plainLabel(app.state, apps, false);
    setColor(state, secondary);
    row->addWidget(state);
    row->addStretch(1);
    appsLayout->addLayout(row);
  }
  layout->addWidget(section("Apps", apps, column));
  layout->addStretch(1);

  scroll_->setWidget(column);
  content_ = column;
  scroll_->verticalScrollBar()->setValue(scrolled);
  stack_->setCurrentIndex(1);

  scan_->setEnabled(model_.canScan());
  const auto reason = model_.scanUnavailableReason();
  scan_->setToolTip(reason ? QString::fromStdString(*reason)
                           : appQString("Listen at every standard bit rate and report which ones decode.",
                                        "Diagnostics button tooltip: what the bit-rate scan does"));
  updateSheet();
}

void DiagnosticsView::updateSheet() {
  if (model_.scan()) {
    if (!sheet_) {
      sheet_ = std::make_unique<ScanSheet>(model_, this);
      sheet_->open();
    } else {
      sheet_->update();
    }
  } else if (sheet_) {
    // Closed on a later turn: this may run inside one of the sheet's own buttons.
    sheet_->hide();
    sheet_.release()->deleteLater();
  }
}

}  // namespace PellixApp
