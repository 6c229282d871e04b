#include "PellixUI/BusPicker.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "PellixProtocol/PellixConstants.h"
#include "PellixUI/BusCatalog.h"
#include "PellixUI/BusPalette.h"
#include "PellixUI/BusRow.h"
#include "PellixUI/ModuleText.h"
#include "PellixUI/PickerStyle.h"

// Widgets and layouts below are created with `new` and handed to their parent widget, which
// owns and deletes them: the Qt ownership model.

namespace PellixUI {

using PickerStyle::TextStyle;

namespace {

constexpr int innerWidth = BusPickerMetrics::width - 24;

// A row as one rectangular, plain button: the row's labels let presses through to it, and its
// tooltip is the row's.
class RowButton final : public QAbstractButton {
 public:
  RowButton(BusRow* row, QWidget* parent) : QAbstractButton(parent), row_(row) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    row->setParent(this);
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(row);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setAccessibleName(row->accessibleLabel());
    connect(row, &BusRow::presentationChanged, this, [this] { setAccessibleName(row_->accessibleLabel()); });
  }
  BusRow* row() const { return row_; }
  QSize sizeHint() const override { return layout()->sizeHint(); }
  QSize minimumSizeHint() const override { return layout()->minimumSize(); }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::ToolTip) {
      const QString tip = row_->toolTip();
      if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
      } else {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
      }
      return true;
    }
    return QAbstractButton::event(event);
  }
  void paintEvent(QPaintEvent*) override {
    if (!isDown() && !hasFocus()) return;
    QPainter painter(this);
    QColor shade = palette().color(QPalette::Highlight);
    shade.setAlpha(isDown() ? 60 : 30);
    painter.fillRect(rect(), shade);
  }

 private:
  BusRow* row_;
};

// The row button as assistive technology sees it: one pressable element named by the row's
// label, with nothing inside.
class RowButtonAccessible final : public QAccessibleWidget {
 public:
  explicit RowButtonAccessible(RowButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return rowButton()->row()->accessibleLabel();
    if (t == QAccessible::Description) return {};
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    s.selected = rowButton()->row()->isSelected();
    return s;
  }
  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& action) override {
    if (action == pressAction())
      rowButton()->click();
    else
      QAccessibleWidget::doAction(action);
  }

 private:
  RowButton* rowButton() const { return static_cast<RowButton*>(widget()); }
};

QAccessibleInterface* rowButtonAccessibleFactory(const QString&, QObject* object) {
  // Qt's accessibility cache owns the interfaces it is given.
  if (auto* button = dynamic_cast<RowButton*>(object)) return new RowButtonAccessible(button);
  return nullptr;
}

// A one-pixel line in the text colour of the palette it is drawn with.
class Divider final : public QWidget {
 public:
  explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QColor c = palette().color(QPalette::WindowText);
    c.setAlpha(40);
    QPainter(this).fillRect(rect(), c);
  }
};

// The link colour for the palette: its own, unless that is too dark to read on dark surroundings.
QColor linkColor(const QPalette& palette) {
  const QColor link = palette.color(QPalette::Link);
  if (BusPalette::scheme(palette) == ColorScheme::dark && qGray(link.rgb()) < 110) return QColor(64, 156, 255);
  return link;
}

}  // namespace

BusPicker::BusPicker(QString title, BusSelection selection, BusPickerContent content, QWidget* footer,
                     QWidget* parent)
    : QWidget(parent), title_(std::move(title)), selection_(std::move(selection)), content_(std::move(content)),
      footer_(footer) {
  static const bool accessibleRows = (QAccessible::installFactory(rowButtonAccessibleFactory), true);
  (void)accessibleRows;
  setFixedWidth(BusPickerMetrics::width);
  buildSections();
  applyContent();
}

BusPicker::BusPicker(QString title, BusCatalog& catalog, BusSelection selection,
                     std::function<void(const BusListItem&)> onPick, std::optional<BusPickerMessage> message,
                     QWidget* footer, QWidget* parent)
    : BusPicker(std::move(title), std::move(selection),
                BusPickerContent{catalog.buses(), catalog.discoveryError(), catalog.pellixIsMissing(),
                                 [&catalog] { catalog.retry(); }, std::move(onPick), std::move(message)},
                footer, parent) {
  catalog_ = &catalog;
  onShow_ = [&catalog] {
    catalog.start();
    catalog.beginLiveUpdates();
  };
  onHide_ = [&catalog] { catalog.endLiveUpdates(); };
  followCatalog();
}

void BusPicker::followCatalog() {
  auto update = [this] {
    BusPickerContent next = content_;
    next.buses = catalog_->buses();
    next.discoveryError = catalog_->discoveryError();
    next.pellixIsMissing = catalog_->pellixIsMissing();
    setContent(std::move(next));
  };
  connect(catalog_, &BusCatalog::busesChanged, this, update);
  connect(catalog_, &BusCatalog::discoveryErrorChanged, this, update);
  connect(catalog_, &BusCatalog::pellixIsMissingChanged, this, update);
  // A catalog that goes first leaves the picker showing its last list, with nothing to call.
  connect(catalog_, &QObject::destroyed, this, [this] {
    catalog_ = nullptr;
    onShow_ = nullptr;
    onHide_ = nullptr;
    content_.onRetry = nullptr;
    applyContent();
  });
}

void BusPicker::buildSections() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->setSizeConstraint(QLayout::SetFixedSize);

  // The title takes its colour from the picker's palette, whenever that changes.
  heading_ = PickerStyle::plainLabel(this, title_.toStdString(), TextStyle::headline, QColor(), true);
  heading_->setObjectName("title");
  heading_->setContentsMargins(12, 10, 12, 10);
  heading_->setFixedWidth(BusPickerMetrics::width);
  column->addWidget(heading_);
  headingDivider_ = new Divider(this);
  column->addWidget(headingDivider_);

  // The content: the list, or a prompt with its link and retry button.
  auto* contentBox = new QWidget(this);
  contentBox->setFixedWidth(BusPickerMetrics::width);
  auto* content = new QVBoxLayout(contentBox);
  content->setContentsMargins(12, 12, 12, 12);
  content->setSpacing(8);

  list_ = new QScrollArea(contentBox);
  list_->setObjectName("list");
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list_->setWidgetResizable(false);
  // The list sits on the picker's own background, like the rest of it.
  list_->viewport()->setAutoFillBackground(false);
  listBody_ = new QWidget(list_);
  listBody_->setAutoFillBackground(false);
  rowsColumn_ = new QVBoxLayout(listBody_);
  rowsColumn_->setContentsMargins(0, 0, 0, 0);
  rowsColumn_->setSpacing(8);
  list_->setWidget(listBody_);
  content->addWidget(list_);

  prompt_ = PickerStyle::plainLabel(contentBox, "", TextStyle::callout, QColor(), true);
  prompt_->setObjectName("prompt");
  prompt_->setFixedWidth(innerWidth);
  content->addWidget(prompt_);

  // Our own text and our own address: rich text only to make the link, escaped all the same.
  download_ = new QLabel(contentBox);
  download_->setObjectName("download");
  download_->setTextFormat(Qt::RichText);
  download_->setOpenExternalLinks(true);
  download_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  download_->setFont(PickerStyle::font(*contentBox, TextStyle::callout));
  content->addWidget(download_);

  retry_ = new QPushButton(QString::fromStdString(moduleString("Retry Discovery")), contentBox);
  retry_->setObjectName("retry");
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (content_.onRetry) content_.onRetry();
  });
  content->addWidget(retry_, 0, Qt::AlignLeft);
  column->addWidget(contentBox);

  // The footer, shown only under a list.
  if (footer_) {
    footerDivider_ = new Divider(this);
    column->addWidget(footerDivider_);
    footerBox_ = new QWidget(this);
    footerBox_->setObjectName("footer");
    footerBox_->setFixedWidth(BusPickerMetrics::width);
    auto* footerRow = new QHBoxLayout(footerBox_);
    footerRow->setContentsMargins(12, 10, 12, 10);
    footerRow->addStretch(1);
    footer_->setParent(footerBox_);
    footerRow->addWidget(footer_);
    column->addWidget(footerBox_);
  }

  // The message, whatever the content.
  messageDivider_ = new Divider(this);
  column->addWidget(messageDivider_);
  message_ = PickerStyle::plainLabel(this, "", TextStyle::caption, QColor(), true);
  message_->setObjectName("message");
  message_->setContentsMargins(12, 8, 12, 8);
  message_->setFixedWidth(BusPickerMetrics::width);
  column->addWidget(message_);
}

void BusPicker::setContent(BusPickerContent content) {
  content_ = std::move(content);
  applyContent();
}

void BusPicker::setMessage(std::optional<BusPickerMessage> message) {
  content_.message = std::move(message);
  applyContent();
}

BusPicker::State BusPicker::state() const {
  if (!content_.buses.empty()) return State::list;
  if (content_.pellixIsMissing) return State::notInstalled;
  if (content_.discoveryError) return State::discoveryError;
  return State::empty;
}

std::vector<BusRow*> BusPicker::rows() const { return rows_; }

void BusPicker::refreshSelection() {
  for (auto* row : rows_) row->setSelected(selection_.isSelected(row->bus().id()));
}

void BusPicker::pick(std::uint64_t handle) {
  const BusListItem* bus = busWithHandle(content_.buses, handle);
  if (!bus) return;
  const BusListItem picked = *bus;  // the callbacks may replace the list
  selection_.pick(picked.id());
  refreshSelection();
  if (content_.onPick) content_.onPick(picked);
}

void BusPicker::applyContent() {
  const State now = state();
  updateRows();
  list_->setVisible(now == State::list);

  switch (now) {
    case State::list:
      break;
    case State::notInstalled:
      prompt_->setText(QString::fromStdString(moduleString(
          "Pellix isn\u2019t installed. It connects to your CAN adapters and shares each bus with this app.")));
      break;
    case State::discoveryError:
      prompt_->setText(QString::fromStdString(*content_.discoveryError));
      break;
    case State::empty:
      prompt_->setText(QString::fromStdString(
          moduleString("No buses found. Pellix provides them \u2014 adapters, virtual buses and the Demo Bus all "
                       "appear here once it\u2019s running.")));
      break;
  }
  prompt_->setVisible(now != State::list);
  download_->setVisible(now == State::notInstalled);
  retry_->setVisible(now != State::list && content_.onRetry);

  if (footerBox_) {
    footerDivider_->setVisible(now == State::list);
    footerBox_->setVisible(now == State::list);
  }
  if (content_.message) message_->setText(QString::fromStdString(content_.message->text));
  messageDivider_->setVisible(content_.message.has_value());
  message_->setVisible(content_.message.has_value());

  restyle();
  fitList();
}

void BusPicker::updateRows() {
  // Rows are matched to buses by id; each row is used once.
  std::multimap<std::uint64_t, BusRow*> unused;
  for (auto* row : rows_) unused.emplace(row->bus().id(), row);

  std::vector<BusRow*> next;
  next.reserve(content_.buses.size());
  for (const auto& bus : content_.buses) {
    const bool selected = selection_.isSelected(bus.id());
    if (auto found = unused.find(bus.id()); found != unused.end()) {
      BusRow* row = found->second;
      unused.erase(found);
      row->setBus(bus);
      row->setSelected(selected);
      next.push_back(row);
      continue;
    }
    auto* row = new BusRow(bus, selected, listBody_);
    auto* button = new RowButton(row, listBody_);
    connect(button, &QAbstractButton::clicked, this, [this, row] { pick(row->bus().id()); });
    button->show();
    next.push_back(row);
  }

  // The row of a bus that went may be the sender of the click that led here: hide it now,
  // delete it later.
  for (auto& [id, row] : unused) {
    QWidget* button = row->parentWidget();
    rowsColumn_->removeWidget(button);
    button->hide();
    button->deleteLater();
  }

  for (int i = 0; i < static_cast<int>(next.size()); ++i) {
    QWidget* button = next[static_cast<std::size_t>(i)]->parentWidget();
    if (rowsColumn_->indexOf(button) == i) continue;
    rowsColumn_->removeWidget(button);
    rowsColumn_->insertWidget(i, button);
  }
  rows_ = std::move(next);
}

void BusPicker::fitList() {
  // The list is as tall as its rows at the width they get, up to the maximum; beyond that it
  // scrolls, and its rows give the scroll bar room inside the content's width.
  auto heightAt = [this](int width) {
    rowsColumn_->activate();
    return listBody_->hasHeightForWidth() ? listBody_->heightForWidth(width) : listBody_->sizeHint().height();
  };
  int width = innerWidth;
  int height = rows_.empty() ? 0 : heightAt(width);
  if (height > BusPickerMetrics::maximumListHeight) {
    width = innerWidth - list_->verticalScrollBar()->sizeHint().width();
    height = heightAt(width);
  }
  listBody_->setFixedSize(width, height);
  rowsColumn_->setGeometry(QRect(0, 0, width, height));  // also while the picker is not on screen
  list_->setFixedSize(innerWidth, std::min(height, BusPickerMetrics::maximumListHeight));
}

void BusPicker::restyle() {
  // Every colour comes from the picker's palette as it is now.
  const QPalette& p = palette();
  PickerStyle::setTextColor(prompt_,
                            state() == State::empty ? BusPalette::secondaryColor(p) : p.color(QPalette::WindowText));
  const QString url = QString::fromUtf8(PellixProtocol::PellixConstants::pellixDownloadURL.data(),
                                        static_cast<qsizetype>(PellixProtocol::PellixConstants::pellixDownloadURL.size()));
  // Rich text gives a link the application's link colour whatever the label's palette: the
  // colour is given inside the link, from the picker's palette.
  download_->setText(QStringLiteral("<a href=\"%1\"><span style=\"color: %2\">%3</span></a>")
                         .arg(url.toHtmlEscaped(), linkColor(p).name(QColor::HexRgb),
                              QString::fromStdString(moduleString("Get Pellix")).toHtmlEscaped()));
  if (content_.message) {
    const bool failure = content_.message->kind == BusPickerMessage::Kind::failure;
    PickerStyle::setTextColor(message_, failure ? BusPalette::color(BusTint::fault, p) : BusPalette::secondaryColor(p));
  }
}

BusPicker::~BusPicker() {
  if (shown_ && onHide_) onHide_();
}

void BusPicker::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous() || shown_) return;
  shown_ = true;
  if (onShow_) onShow_();
}

void BusPicker::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous() || !shown_) return;
  shown_ = false;
  if (onHide_) onHide_();
}

void BusPicker::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  switch (event->type()) {
    case QEvent::PaletteChange:
      restyle();
      break;
    case QEvent::FontChange:
    case QEvent::StyleChange:
      fitList();
      break;
    default:
      break;
  }
}

}  // namespace PellixUI
