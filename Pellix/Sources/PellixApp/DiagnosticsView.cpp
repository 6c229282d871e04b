/*
 * Shows the diagnostics record of one bus and keeps it current while the window is open. Each
 * change the model reports runs reload(), which compares the record's Shape with the one the
 * widgets were made for, calls build() only when they differ, and then fill() to write the values
 * into the widgets. Parts is the link between the two: build() stores the label pointers in it and
 * fill() finds them there by index. Polling follows visibility through showEvent() and
 * hideEvent(), and the scan sheet is opened and closed to match the model's scan.
 */
#include "PellixApp/DiagnosticsView.h"

#include <ctime>

#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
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
#include "PellixApp/PlainLabels.h"
#include "PellixApp/ScanSheet.h"
#include "PellixApp/SignalGlyphs.h"
#include "PellixUI/BusGlyphs.h"
#include "PellixUI/BusPalette.h"

namespace PellixApp {

namespace {

/// A plain label whose text can be selected and copied; most wrap to the window's width.
QLabel* selectableLabel(const std::string& text, QWidget* parent, bool wraps = true) {
  // The text goes through plainLabel(), never straight into a QLabel: names and other outside text
  // must not be read as markup.
  auto* label = plainLabel(text, parent);
  label->setWordWrap(wraps);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

void setWeight(QLabel* label, QFont::Weight weight, qreal scale = 1.0) {
  QFont font = label->font();
  font.setWeight(weight);
  // A font sized in pixels reports a point size of -1, so it gets the weight but not the scale.
  // With 1.6, a 10 pt font becomes 16 pt.
  if (scale != 1.0 && font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
}

QLabel* symbolLabel(const QPixmap& pixmap, int width, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(pixmap);
  // The fixed width keeps the texts beside the symbols in one column, whatever the glyph's own
  // width, and holds the place while the pixmap is still empty, as it is between build() and
  // fill().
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
  auto* heading = selectableLabel(appString(title, "Diagnostics section heading"), box);
  setWeight(heading, QFont::Bold);
  layout->addWidget(heading);
  // The body may come without a parent, as the grids do; from here on it belongs to the box and is
  // deleted with it.
  body->setParent(box);
  layout->addWidget(body);
  return box;
}


}  // namespace

DiagnosticsView::DiagnosticsView(BusDiagnosticsModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  // Public, so a caller can replace the clock or even empty it; the places that use it take 0 when
  // it is empty.
  now = [] { return static_cast<double>(std::time(nullptr)); };
  setMinimumSize(520, 480);
  // The order in which the pages are added is their meaning: index 0 is the loading page and index
  // 1 the record. isLoading() and reload() use these numbers.
  stack_ = new QStackedLayout(this);

  auto* loading = new QWidget(this);
  auto* loadingLayout = new QVBoxLayout(loading);
  auto* spinner = new QProgressBar(loading);
  // An empty range turns the bar into a busy indicator without a percentage.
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
  // The content takes the viewport's width, which is what makes the wrapping labels wrap; only
  // content whose minimum is wider scrolls sideways.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // With the bar permanently there, the viewport's width does not depend on the content's height,
  // so wrapped text does not reflow when a row is added and the content outgrows the window.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  shownLayout->addWidget(scroll_, 1);
  auto* divider = new QFrame(shown);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  shownLayout->addWidget(divider);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(12, 12, 12, 12);
  // The buttons sit outside the scroll area and stay in sight however long the record is.
  copy_ = new QPushButton(appQString("Copy Report", "Diagnostics button: copy the text dump"), shown);
  scan_ = new QPushButton(appQString("Find Bit Rate…", "Diagnostics button: listen at every standard rate"), shown);
  bar->addWidget(copy_);
  bar->addStretch(1);
  bar->addWidget(scan_);
  shownLayout->addLayout(bar);
  stack_->addWidget(shown);

  connect(copy_, &QPushButton::clicked, this, [this] { model_.copyReport(); });
  connect(scan_, &QPushButton::clicked, this, [this] { model_.runScan(); });
  // With this view as the context object, the connection ends when the view is destroyed. The
  // model is held by reference and has to outlive the view.
  connect(&model_, &BusDiagnosticsModel::changed, this, [this] { reload(); });
  // Last, because reload() uses the stack, the scroll area and the scan button, and the model may
  // already have a record.
  reload();
}

// Defined here because the unique_ptr members need the complete ScanSheet and Parts to delete
// them; the header only declares both.
DiagnosticsView::~DiagnosticsView() = default;

// True before the first record and again whenever the model has none.
bool DiagnosticsView::isLoading() const { return stack_->currentIndex() == 0; }

void DiagnosticsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window restored from minimised comes through here too, with no stop() before it, so start()
  // can be called on a model that is already started.
  model_.start();
}

void DiagnosticsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Minimising is not disappearing: only a hide of our own stops the polling and any scan.
  if (!event->spontaneous()) model_.stop();
}

namespace {

/// The banner's panel: a rounded rectangle behind its content.
class RoundedPanel : public QFrame {
 public:
  using QFrame::QFrame;
  void setFill(const QColor& fill) {
    if (fill == fill_) return;
    fill_ = fill;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // This replaces QFrame's own painting, so no frame is drawn; a translucent fill lets the
    // window's background through.
    painter.setBrush(fill_);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
  }

 private:
  QColor fill_;
};

void setText(QLabel* label, const std::string& text) { label->setText(QString::fromStdString(text)); }

void setPicture(QLabel* label, const QPixmap& pixmap) {
  // The pictures are rendered anew at each refresh, so their pixels are compared: an equal one is
  // dropped and the label is neither laid out nor painted again. An empty label differs from any
  // real picture and takes its first one.
  if (label->pixmap().toImage() != pixmap.toImage()) label->setPixmap(pixmap);
}

/// A grid's label and value labels, one pair per row; the label column's and the value column's
/// first lines share a baseline even where their fonts differ.
QWidget* grid(const std::vector<LabelledRow>& rows, bool fixedDigits, const char* name,
              std::vector<std::pair<QLabel*, QLabel*>>& cells, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QString::fromLatin1(name));
  auto* layout = new QGridLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setHorizontalSpacing(16);
  layout->setVerticalSpacing(6);
  const QColor secondary = PellixUI::BusPalette::secondaryColor(box->palette());
  int line = 0;
  // The pairs are stored in row order, so cells[i] belongs to rows[i]; fill() relies on that.
  cells.clear();
  for (const auto& row : rows) {
    auto* label = selectableLabel(row.label, box, false);
    setColor(label, secondary);
    layout->addWidget(label, line, 0, Qt::AlignRight | Qt::AlignTop);
    // Values keep their own line breaks; a long one widens the column (the area scrolls).
    auto* value = selectableLabel(row.value, box, false);
    // Digits of equal width keep a counter from shifting sideways as it counts. The font can have
    // another ascent than the label's, which alignBaselines() evens out later, from fill().
    if (fixedDigits) value->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(value, line, 1, Qt::AlignLeft | Qt::AlignTop);
    cells.emplace_back(label, value);
    ++line;
  }
  // Spare width goes to the values, so the label column stays as narrow as its longest label.
  layout->setColumnStretch(1, 1);
  return box;
}

/// Lowers the label or the value so that their first lines share a baseline (their fonts may
/// differ: the counters' digits are fixed-width).
void alignBaselines(QLabel* label, QLabel* value) {
  // Both cells are aligned to the top, so the one with the smaller ascent is pushed down by the
  // difference. With ascents of 12 and 15 the label gets a top margin of 3 and the value 0; with
  // equal ascents both get 0.
  const int labelAscent = label->fontMetrics().ascent();
  const int valueAscent = value->fontMetrics().ascent();
  const QMargins labelMargins(0, std::max(0, valueAscent - labelAscent), 0, 0);
  const QMargins valueMargins(0, std::max(0, labelAscent - valueAscent), 0, 0);
  if (label->contentsMargins() != labelMargins) label->setContentsMargins(labelMargins);
  if (value->contentsMargins() != valueMargins) value->setContentsMargins(valueMargins);
}

std::vector<std::string> labelsOf(const std::vector<LabelledRow>& rows) {
  std::vector<std::string> labels;
  for (const auto& row : rows) labels.push_back(row.label);
  return labels;
}

/// What decides which widgets there are: the checks' titles, the grids' labels and the apps.
struct Shape {
  // Order counts as well as content. An app that joins or leaves changes the shape and causes a
  // rebuild; a counter's new value or an app's new state does not, as neither is kept here.
  std::vector<std::string> checks;
  std::vector<std::string> interface;
  std::vector<std::string> counters;
  std::vector<std::string> apps;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// Takes its rows from the same DiagnosticsText functions as build() and fill(), so that an index
// means the same row in all three. A new kind of row has to be added here too, or its coming and
// going would not cause a rebuild.
Shape shapeOf(const PellixBroker::BusDiagnostics& d, double now) {
  Shape shape;
  for (const auto& check : DiagnosticsText::checks(d)) shape.checks.push_back(check.title);
  shape.interface = labelsOf(DiagnosticsText::interfaceRows(d));
  shape.counters = labelsOf(DiagnosticsText::counterRows(d, now));
  for (const auto& app : DiagnosticsText::apps(d)) shape.apps.push_back(app.name);
  return shape;
}

}  // namespace

// Pointers into the column the scroll area holds. Parts owns none of these widgets, and is valid
// only as long as that column is.
struct DiagnosticsView::Parts {
  struct Check {
    QLabel* symbol;
    QLabel* title;
    QLabel* detail;
  };
  struct App {
    QLabel* dot;
    QLabel* name;
    QLabel* state;
  };

  // The shape these widgets were built for; reload() compares the next record with it.
  Shape shape;
  QLabel* kindSymbol = nullptr;
  QLabel* name = nullptr;
  QLabel* subtitle = nullptr;
  QWidget* gone = nullptr;
  RoundedPanel* banner = nullptr;
  QLabel* bannerSymbol = nullptr;
  QLabel* bannerText = nullptr;
  QLabel* bannerExplanation = nullptr;
  std::vector<Check> checks;
  std::vector<std::pair<QLabel*, QLabel*>> interfaceCells;
  std::vector<std::pair<QLabel*, QLabel*>> counterCells;
  // Stays null when there are apps. Its text is fixed, so fill() has no need of it.
  QLabel* noApps = nullptr;
  std::vector<App> apps;
};

// Makes the widgets for the record's shape and leaves most texts and pictures empty, since
// reload() always calls fill() right after.
void DiagnosticsView::build(const PellixBroker::BusDiagnostics& d) {
  auto parts = std::make_unique<Parts>();
  parts->shape = shapeOf(d, now ? now() : 0);
  const QPalette palette = this->palette();
  const QColor secondary = PellixUI::BusPalette::secondaryColor(palette);

  // Has no parent until the scroll area takes it over at the end, so the old content stays in
  // place while the new is put together.
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(20);

  // Header: kind symbol, name and subtitle, and a badge once the bus is gone.
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  parts->kindSymbol = symbolLabel(QPixmap(), 40, column);
  header->addWidget(parts->kindSymbol, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  parts->name = selectableLabel(d.name, column);
  setWeight(parts->name, QFont::DemiBold, 1.6);
  titles->addWidget(parts->name);
  parts->subtitle = selectableLabel(std::string(), column);
  parts->subtitle->setObjectName(QStringLiteral("subtitle"));
  setColor(parts->subtitle, secondary);
  titles->addWidget(parts->subtitle);
  header->addLayout(titles, 1);
  parts->gone = new QWidget(column);
  parts->gone->setObjectName(QStringLiteral("goneBadge"));
  auto* gone = new QHBoxLayout(parts->gone);
  gone->setContentsMargins(0, 0, 0, 0);
  gone->setSpacing(4);
  auto* goneSymbol = symbolLabel(SignalGlyphs::pixmap("bolt.horizontal.circle", secondary, 14, devicePixelRatioF()), 16, parts->gone);
  goneSymbol->setAlignment(Qt::AlignCenter);
  gone->addWidget(goneSymbol, 0, Qt::AlignVCenter);
  auto* goneText = selectableLabel(
      appString("No longer present", "Diagnostics header badge: the bus went away while the window was open"), parts->gone, false);
  setColor(goneText, secondary);
  gone->addWidget(goneText, 0, Qt::AlignVCenter);
  header->addWidget(parts->gone, 0, Qt::AlignTop);
  layout->addLayout(header);

  parts->banner = new RoundedPanel(column);
  parts->banner->setObjectName(QStringLiteral("verdictBanner"));
  // The panel has the same faint tint, 12% of the secondary colour, for every verdict; the
  // severity shows in the colour fill() gives the symbol and the text.
  QColor fill = secondary;
  fill.setAlphaF(0.12);
  parts->banner->setFill(fill);
  auto* bannerLayout = new QHBoxLayout(parts->banner);
  bannerLayout->setContentsMargins(12, 12, 12, 12);
  bannerLayout->setSpacing(10);
  parts->bannerSymbol = symbolLabel(QPixmap(), 22, parts->banner);
  bannerLayout->addWidget(parts->bannerSymbol, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  parts->bannerText = selectableLabel(std::string(), parts->banner);
  setWeight(parts->bannerText, QFont::Medium);
  texts->addWidget(parts->bannerText);
  parts->bannerExplanation = selectableLabel(std::string(), parts->banner);
  setColor(parts->bannerExplanation, secondary);
  texts->addWidget(parts->bannerExplanation);
  bannerLayout->addLayout(texts, 1);
  layout->addWidget(parts->banner);

  auto* checks = new QWidget;
  auto* checksLayout = new QVBoxLayout(checks);
  checksLayout->setContentsMargins(0, 0, 0, 0);
  checksLayout->setSpacing(10);
  for (std::size_t i = 0; i < parts->shape.checks.size(); ++i) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // The title keeps to one line and its own width, while the detail wraps in what is left of the
    // row.
    Parts::Check check{symbolLabel(QPixmap(), 16, checks), selectableLabel(std::string(), checks, false),
                       selectableLabel(std::string(), checks)};
    row->addWidget(check.symbol, 0, Qt::AlignTop);
    setWeight(check.title, QFont::Medium);
    row->addWidget(check.title, 0, Qt::AlignTop);
    setColor(check.detail, secondary);
    row->addWidget(check.detail, 1, Qt::AlignTop);
    checksLayout->addLayout(row);
    parts->checks.push_back(check);
  }
  layout->addWidget(section("Checks", checks, column));
  layout->addWidget(section("Interface",
                            grid(DiagnosticsText::interfaceRows(d), false, "interfaceGrid", parts->interfaceCells, nullptr),
                            column));
  layout->addWidget(section("Counters",
                            grid(DiagnosticsText::counterRows(d, now ? now() : 0), true, "countersGrid",
                                 parts->counterCells, nullptr),
                            column));

  auto* apps = new QWidget;
  auto* appsLayout = new QVBoxLayout(apps);
  appsLayout->setContentsMargins(0, 0, 0, 0);
  appsLayout->setSpacing(4);
  // Going from no apps to some, or back, changes the shape, so this line never has to be swapped
  // for rows in a finished column.
  if (parts->shape.apps.empty()) {
    parts->noApps = selectableLabel(appString("Nothing has this bus open.", "Diagnostics: no client apps are attached"), apps);
    setColor(parts->noApps, secondary);
    appsLayout->addWidget(parts->noApps);
  }
  for (std::size_t i = 0; i < parts->shape.apps.size(); ++i) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    Parts::App app{symbolLabel(QPixmap(), 8, apps), selectableLabel(std::string(), apps, false),
                   selectableLabel(std::string(), apps, false)};
    app.dot->setAlignment(Qt::AlignCenter);
    row->addWidget(app.dot, 0, Qt::AlignVCenter);
    row->addWidget(app.name);
    setColor(app.state, secondary);
    row->addWidget(app.state);
    row->addStretch(1);
    appsLayout->addLayout(row);
    parts->apps.push_back(app);
  }
  layout->addWidget(section("Apps", apps, column));
  layout->addStretch(1);

  // Giving the area a new widget puts it back at the top, so the position is saved and restored.
  // The scroll bar limits the value to its range if the new content is shorter.
  const int scrolled = scroll_->verticalScrollBar()->value();
  // Deletes the previous column and with it the labels the old parts_ points to; parts_ has to be
  // replaced before anything uses it again.
  scroll_->setWidget(column);
  scroll_->verticalScrollBar()->setValue(scrolled);
  content_ = column;
  parts_ = std::move(parts);
}

// Needs parts_ built for this record's shape, which reload() sees to. It creates and removes no
// widgets.
void DiagnosticsView::fill(const PellixBroker::BusDiagnostics& d) {
  Parts& parts = *parts_;
  const QPalette palette = this->palette();
  const qreal ratio = devicePixelRatioF();

  const auto symbol = DiagnosticsText::headerSymbol(d);
  setPicture(parts.kindSymbol,
             PellixUI::BusGlyphs::pixmap(symbol.name, PellixUI::BusPalette::color(symbol.color.tint, palette), 30, ratio));
  setText(parts.name, d.name);
  setText(parts.subtitle, DiagnosticsText::subtitle(d));
  parts.gone->setVisible(model_.isGone());

  const auto banner = DiagnosticsText::verdict(d);
  // Hidden, the banner takes no room in the column. Its old texts remain, but are written again
  // before it is next shown.
  parts.banner->setVisible(banner.has_value());
  if (banner) {
    const QColor prose = PellixUI::BusPalette::proseColor(banner->severity, palette);
    setPicture(parts.bannerSymbol, SignalGlyphs::pixmap("exclamationmark.triangle.fill", prose, 20, ratio));
    setText(parts.bannerText, banner->text);
    setColor(parts.bannerText, prose);
    parts.bannerExplanation->setVisible(banner->explanation.has_value());
    setText(parts.bannerExplanation, banner->explanation.value_or(std::string()));
  }

  const auto checks = DiagnosticsText::checks(d);
  // Both sizes are checked, here and in the loops below, so a list whose length differs from the
  // one built leaves rows unfilled instead of reading past an end.
  for (std::size_t i = 0; i < checks.size() && i < parts.checks.size(); ++i) {
    setPicture(parts.checks[i].symbol,
               SignalGlyphs::pixmap(checks[i].symbol, SignalGlyphs::color(checks[i].color, palette), 14, ratio));
    setText(parts.checks[i].title, checks[i].title);
    setText(parts.checks[i].detail, checks[i].detail);
  }
  // Only the values are written: the row labels are part of the shape and so are already right.
  const auto interface = DiagnosticsText::interfaceRows(d);
  for (std::size_t i = 0; i < interface.size() && i < parts.interfaceCells.size(); ++i)
    setText(parts.interfaceCells[i].second, interface[i].value);
  // The clock is read again here, after reload() and build() read it, so the durations are as of
  // this moment.
  const auto counters = DiagnosticsText::counterRows(d, now ? now() : 0);
  for (std::size_t i = 0; i < counters.size() && i < parts.counterCells.size(); ++i)
    setText(parts.counterCells[i].second, counters[i].value);
  // With the fonts the window has now (they follow the desktop's).
  for (const auto* cells : {&parts.interfaceCells, &parts.counterCells})
    for (const auto& [label, value] : *cells) alignBaselines(label, value);
  const auto apps = DiagnosticsText::apps(d);
  for (std::size_t i = 0; i < apps.size() && i < parts.apps.size(); ++i) {
    setPicture(parts.apps[i].dot, SignalGlyphs::pixmap("circle.fill",
                                                       SignalGlyphs::color(apps[i].isLive ? SignalColor::green : SignalColor::secondary, palette),
                                                       7, ratio));
    setText(parts.apps[i].name, apps[i].name);
    setText(parts.apps[i].state, apps[i].state);
  }
}

void DiagnosticsView::reload() {
  const auto& record = model_.diagnostics();
  if (!record) {
    // The built widgets are kept behind the loading page; if the next record has the same shape,
    // they are used again.
    stack_->setCurrentIndex(0);
    updateSheet();
    return;
  }
  // The widgets stay while the record keeps its rows; their values change where they stand, so
  // a selection in a text that did not change survives the once-a-second refresh.
  if (!parts_ || shapeOf(*record, now ? now() : 0) != parts_->shape) build(*record);
  // Filled before its page is brought forward, so a freshly built column is not shown with empty
  // labels.
  fill(*record);
  stack_->setCurrentIndex(1);

  scan_->setEnabled(model_.canScan());
  // When the model gives a reason why no scan can run, it takes the place of the usual tooltip, so
  // the user can read why the button is disabled.
  const auto reason = model_.scanUnavailableReason();
  scan_->setToolTip(reason ? QString::fromStdString(*reason)
                           : appQString("Listen at every standard bit rate and report which ones decode.",
                                        "Diagnostics button tooltip: what the bit-rate scan does"));
  updateSheet();
}

// Keeps one sheet exactly as long as the model has a scan: opened with the first change that shows
// one, updated with later ones, dropped when it is gone. Without scan or sheet nothing happens.
// reload() calls it with and without a record, so a sheet does not outlast its scan on the loading
// page.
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
    // Released first, so that sheet_ is empty at once: the next scan gets a new sheet, and the
    // pointer does not delete this one a second time.
    sheet_.release()->deleteLater();
  }
}

}  // namespace PellixApp
