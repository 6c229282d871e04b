#include "PellixUI/BusPicker.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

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

// A row as one rectangular, plain button: the row's labels let presses through to it.
class RowButton final : public QAbstractButton {
 public:
  RowButton(BusRow* row, QWidget* parent) : QAbstractButton(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    row->setParent(this);
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(row);
    setToolTip(row->toolTip());
    setAccessibleName(row->accessibleName());
    setFocusPolicy(Qt::TabFocus);
  }
  QSize sizeHint() const override { return layout()->sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!isDown() && !hasFocus()) return;
    QPainter painter(this);
    QColor shade = palette().color(QPalette::Highlight);
    shade.setAlpha(isDown() ? 60 : 30);
    painter.fillRect(rect(), shade);
  }
};

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  QPalette p = line->palette();
  QColor c = p.color(QPalette::WindowText);
  c.setAlpha(40);
  p.setColor(QPalette::WindowText, c);
  line->setPalette(p);
  line->setFixedHeight(1);
  return line;
}

}  // namespace

BusPicker::BusPicker(QString title, BusSelection selection, BusPickerContent content, QWidget* footer,
                     QWidget* parent)
    : QWidget(parent), title_(std::move(title)), selection_(std::move(selection)), content_(std::move(content)),
      footer_(footer) {
  if (footer_) {
    footer_->setParent(this);
    footer_->hide();
  }
  setFixedWidth(BusPickerMetrics::width);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  column_->setSizeConstraint(QLayout::SetFixedSize);

  auto* heading = PickerStyle::plainLabel(this, title_.toStdString(), TextStyle::headline,
                                          palette().color(QPalette::WindowText), true);
  heading->setObjectName("title");
  heading->setContentsMargins(12, 10, 12, 10);
  heading->setFixedWidth(BusPickerMetrics::width);
  column_->addWidget(heading);
  column_->addWidget(divider(this));
  build();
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
    build();
  });
}

void BusPicker::setContent(BusPickerContent content) {
  content_ = std::move(content);
  build();
}

void BusPicker::setMessage(std::optional<BusPickerMessage> message) {
  content_.message = std::move(message);
  build();
}

BusPicker::State BusPicker::state() const {
  if (!content_.buses.empty()) return State::list;
  if (content_.pellixIsMissing) return State::notInstalled;
  if (content_.discoveryError) return State::discoveryError;
  return State::empty;
}

std::vector<BusRow*> BusPicker::rows() const { return rows_; }

void BusPicker::refreshSelection() {
  for (auto* row : rows_) {
    row->setSelected(selection_.isSelected(row->bus().id()));
    if (auto* button = qobject_cast<QAbstractButton*>(row->parentWidget()))
      button->setAccessibleName(row->accessibleName());
  }
}

void BusPicker::pick(std::uint64_t handle) {
  const BusListItem* bus = busWithHandle(content_.buses, handle);
  if (!bus) return;
  const BusListItem picked = *bus;  // the callbacks may replace the list
  selection_.pick(picked.id());
  refreshSelection();
  if (content_.onPick) content_.onPick(picked);
}

void BusPicker::addRetryButton(QWidget* parent, QVBoxLayout* layout) {
  if (!content_.onRetry) return;
  auto* retry = new QPushButton(QString::fromStdString(moduleString("Retry Discovery")), parent);
  retry->setObjectName("retry");
  connect(retry, &QPushButton::clicked, this, [this] {
    if (content_.onRetry) content_.onRetry();
  });
  layout->addWidget(retry, 0, Qt::AlignLeft);
}

void BusPicker::build() {
  // The old body may be the sender of the click that led here: hide it now, delete it later.
  if (body_) {
    column_->removeWidget(body_);
    body_->hide();
    body_->deleteLater();
  }
  rows_.clear();
  if (footer_) footer_->setParent(this);  // keep the footer out of the body that goes away
  if (footer_) footer_->hide();

  body_ = new QWidget(this);
  auto* bodyColumn = new QVBoxLayout(body_);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  bodyColumn->setSpacing(0);

  const QPalette& p = palette();
  const int innerWidth = BusPickerMetrics::width - 24;

  // The content.
  auto* contentBox = new QWidget(body_);
  auto* content = new QVBoxLayout(contentBox);
  content->setContentsMargins(12, 12, 12, 12);
  content->setSpacing(8);
  switch (state()) {
    case State::list: {
      auto* scroll = new QScrollArea(contentBox);
      scroll->setObjectName("list");
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
      scroll->setWidgetResizable(true);
      auto* list = new QWidget(scroll);
      auto* rowsColumn = new QVBoxLayout(list);
      rowsColumn->setContentsMargins(0, 0, 0, 0);
      rowsColumn->setSpacing(8);
      for (const auto& bus : content_.buses) {
        auto* row = new BusRow(bus, selection_.isSelected(bus.id()), list);
        auto* button = new RowButton(row, list);
        const std::uint64_t handle = bus.id();
        connect(button, &QAbstractButton::clicked, this, [this, handle] { pick(handle); });
        rowsColumn->addWidget(button);
        rows_.push_back(row);
      }
      rowsColumn->addStretch(0);
      scroll->setWidget(list);
      list->setFixedWidth(innerWidth);
      const int needed = rowsColumn->sizeHint().height();
      scroll->setFixedHeight(std::min(needed, BusPickerMetrics::maximumListHeight));
      scroll->setFixedWidth(innerWidth + (needed > BusPickerMetrics::maximumListHeight
                                              ? scroll->verticalScrollBar()->sizeHint().width()
                                              : 0));
      content->addWidget(scroll);
      break;
    }
    case State::notInstalled: {
      auto* text = PickerStyle::plainLabel(
          contentBox,
          moduleString("Pellix isn\u2019t installed. It connects to your CAN adapters and shares each bus with this app."),
          TextStyle::callout, p.color(QPalette::WindowText), true);
      text->setObjectName("prompt");
      text->setFixedWidth(innerWidth);
      content->addWidget(text);
      // Our own text and our own address: rich text only to make the link, escaped all the same.
      auto* link = new QLabel(contentBox);
      link->setObjectName("download");
      link->setTextFormat(Qt::RichText);
      const QString url = QString::fromUtf8(PellixProtocol::PellixConstants::pellixDownloadURL.data(),
                                            static_cast<qsizetype>(PellixProtocol::PellixConstants::pellixDownloadURL.size()));
      link->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                        .arg(url.toHtmlEscaped(), QString::fromStdString(moduleString("Get Pellix")).toHtmlEscaped()));
      link->setOpenExternalLinks(true);
      link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
      link->setFont(PickerStyle::font(*contentBox, TextStyle::callout));
      content->addWidget(link);
      addRetryButton(contentBox, content);
      break;
    }
    case State::discoveryError: {
      auto* text = PickerStyle::plainLabel(contentBox, *content_.discoveryError, TextStyle::callout,
                                           p.color(QPalette::WindowText), true);
      text->setObjectName("prompt");
      text->setFixedWidth(innerWidth);
      content->addWidget(text);
      addRetryButton(contentBox, content);
      break;
    }
    case State::empty: {
      auto* text = PickerStyle::plainLabel(
          contentBox,
          moduleString("No buses found. Pellix provides them \u2014 adapters, virtual buses and the Demo Bus all "
                       "appear here once it\u2019s running."),
          TextStyle::callout, BusPalette::secondaryColor(p), true);
      text->setObjectName("prompt");
      text->setFixedWidth(innerWidth);
      content->addWidget(text);
      addRetryButton(contentBox, content);
      break;
    }
  }
  bodyColumn->addWidget(contentBox);

  // The footer, only under a list.
  if (footer_ && !content_.buses.empty()) {
    bodyColumn->addWidget(divider(body_));
    auto* footerBox = new QWidget(body_);
    footerBox->setObjectName("footer");
    auto* footerRow = new QHBoxLayout(footerBox);
    footerRow->setContentsMargins(12, 10, 12, 10);
    footerRow->addStretch(1);
    footer_->setParent(footerBox);
    footerRow->addWidget(footer_);
    footer_->show();
    bodyColumn->addWidget(footerBox);
  }

  // The message, whatever the content.
  if (content_.message) {
    bodyColumn->addWidget(divider(body_));
    const bool failure = content_.message->kind == BusPickerMessage::Kind::failure;
    auto* message = PickerStyle::plainLabel(
        body_, content_.message->text, TextStyle::caption,
        failure ? BusPalette::color(BusTint::fault, p) : BusPalette::secondaryColor(p), true);
    message->setObjectName("message");
    message->setContentsMargins(12, 8, 12, 8);
    message->setFixedWidth(BusPickerMetrics::width);
    bodyColumn->addWidget(message);
  }

  body_->setFixedWidth(BusPickerMetrics::width);
  column_->addWidget(body_);
  body_->show();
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
  if (event->type() == QEvent::PaletteChange) build();
}

}  // namespace PellixUI
