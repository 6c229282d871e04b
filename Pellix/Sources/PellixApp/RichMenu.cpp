/*
 * Draws menu items whose text mixes fonts, colours and lines, which a plain QMenu item cannot.
 * setStyledTitle() stores the runs for an action; initStyleOption() then notes the runs of the
 * item at hand, and the menu's own style asks the menu for them when it sizes or paints that item.
 * Items without runs go to the base style unchanged. Sizing and painting have to use the same
 * fonts, line heights and gaps, or the text would not fit its item.
 */
#include "PellixApp/RichMenu.h"

#include <QAction>
#include <QFontMetrics>
#include <QIcon>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>

#include "PellixUI/BusPalette.h"

namespace PellixApp {

namespace {

// A line without runs is an empty line; it still takes the height of the base font.
struct StyledLine {
  std::vector<TextRun> runs;
};

/// Splits the runs at their line feeds.
std::vector<StyledLine> linesOf(const StyledText& text) {
  // Starting with one line keeps lines.back() valid and gives an empty text one empty line. Runs
  // share a line until a line feed comes: "A\nB" in a single run gives two lines of the same role,
  // and a feed at the very end adds an empty line.
  std::vector<StyledLine> lines(1);
  for (const auto& run : text) {
    std::size_t start = 0;
    while (true) {
      const auto end = run.text.find('\n', start);
      const std::string piece = run.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!piece.empty()) lines.back().runs.push_back({piece, run.role});
      if (end == std::string::npos) break;
      lines.emplace_back();
      start = end + 1;
    }
  }
  return lines;
}

// The width is that of the widest line and the height the sum of all lines, each with a gap of 2
// below it, the last one included: two lines of height 15 give 34.
QSize textSize(const std::vector<StyledLine>& lines, const QFont& base) {
  int width = 0;
  int height = 0;
  for (const auto& line : lines) {
    int lineWidth = 0;
    int lineHeight = QFontMetrics(base).height();
    for (const auto& run : line.runs) {
      const QFontMetrics metrics(RichTextLook::font(run.role, base));
      lineWidth += metrics.horizontalAdvance(QString::fromStdString(run.text));
      lineHeight = std::max(lineHeight, metrics.height());
    }
    width = std::max(width, lineWidth);
    height += lineHeight + 2;
  }
  return {width, height};
}

class RichMenuStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    // A menu taller than the screen scrolls in one column instead of spreading into columns
    // across the whole screen.
    if (hint == SH_Menu_Scrollable) return 1;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    const auto* rich = styledOf(type == CT_MenuItem, widget);
    if (!rich) return QProxyStyle::sizeFromContents(type, option, size, widget);
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    // The base style measures a copy of the item whose text is one space, which yields its own
    // margins and columns. The styled width is then added, and the styled height replaces one line
    // of the base font: a base size of 30x25 with font height 15 and a text of 120x34 give 150x44.
    QStyleOptionMenuItem plain(*item);
    plain.text = QStringLiteral(" ");
    const QSize text = textSize(linesOf(*rich), item->font);
    const QSize base = QProxyStyle::sizeFromContents(type, &plain, QSize(0, QFontMetrics(item->font).height()), widget);
    return {base.width() + text.width(), base.height() + text.height() - QFontMetrics(item->font).height()};
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* rich = styledOf(element == CE_MenuItem, widget);
    if (!rich) return QProxyStyle::drawControl(element, option, painter, widget);
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    QStyleOptionMenuItem plain(*item);
    // Text and icon are blanked in the copy, so the base style paints the rest of the item, such
    // as the selection, and neither is drawn twice.
    plain.text.clear();
    plain.icon = QIcon();
    QProxyStyle::drawControl(element, &plain, painter, widget);

    // The symbol sits beside the first line; the text follows it.
    const int iconSize = 16;
    const int left = item->rect.left() + 6;
    const auto lines = linesOf(*rich);
    // Finds the height of the first line as the text loop below does, so that the symbol is
    // centred on it: with a line height of 20 the 16-pixel symbol starts 6 pixels below the item's
    // top.
    const int firstLine = [&] {
      int height = QFontMetrics(item->font).height();
      if (!lines.empty())
        for (const auto& run : lines.front().runs)
          height = std::max(height, QFontMetrics(RichTextLook::font(run.role, item->font)).height());
      return height;
    }();
    // The styled items that cannot be chosen (the header, the notices) are read, not greyed out:
    // their symbols keep their colours and their runs the colours of their roles.
    if (!item->icon.isNull())
      item->icon.paint(painter, QRect(left, item->rect.top() + 4 + (firstLine - iconSize) / 2, iconSize, iconSize),
                       Qt::AlignCenter, QIcon::Normal);
    // The text starts 30 pixels from the left edge even without an icon, so the texts of styled
    // items line up.
    const int iconColumn = 6 + iconSize + 8;
    QPalette palette = item->palette;
    if (palette.currentColorGroup() == QPalette::Disabled) palette.setCurrentColorGroup(QPalette::Active);
    // A disabled item can be selected too, but it must keep the colours of its roles, so both
    // states are needed.
    const bool selected = (item->state & State_Selected) && (item->state & State_Enabled);
    int y = item->rect.top() + 4;
    painter->save();
    for (const auto& line : lines) {
      int x = item->rect.left() + iconColumn;
      int lineHeight = QFontMetrics(item->font).height();
      for (const auto& run : line.runs) lineHeight = std::max(lineHeight, QFontMetrics(RichTextLook::font(run.role, item->font)).height());
      for (const auto& run : line.runs) {
        const QFont font = RichTextLook::font(run.role, item->font);
        const QFontMetrics metrics(font);
        painter->setFont(font);
        painter->setPen(RichTextLook::color(run.role, palette, selected));
        const QString text = QString::fromStdString(run.text);
        // drawText() takes the baseline. Adding the difference in height puts smaller runs at the
        // bottom of the line: in a line of 20, a run of height 14 and ascent 11 has its baseline
        // at y + 17.
        painter->drawText(QPoint(x, y + metrics.ascent() + (lineHeight - metrics.height())), text);
        x += metrics.horizontalAdvance(text);
      }
      // The gap must equal the one in textSize(), which reserved the room for these lines.
      y += lineHeight + 2;
    }
    painter->restore();
  }

 private:
  // Null sends the caller to the base style: for another kind of element, for a widget that is not
  // a RichMenu, and for an item without styled runs.
  static const StyledText* styledOf(bool isMenuItem, const QWidget* widget) {
    if (!isMenuItem) return nullptr;
    const auto* menu = qobject_cast<const RichMenu*>(widget);
    return menu ? menu->current() : nullptr;
  }
};

}  // namespace

QFont RichTextLook::font(TextRole role, const QFont& base) {
  QFont font = base;
  // 1.5 points below the base but at least 7: a base of 10 gives 8.5, a base of 8 gives 7. A font
  // set in pixels reports no point size, and then 8 is used.
  const qreal small = std::max<qreal>(base.pointSizeF() > 0 ? base.pointSizeF() - 1.5 : 8.0, 7.0);
  switch (role) {
    case TextRole::name:
      font.setWeight(QFont::Medium);
      break;
    case TextRole::dotActive:
    case TextRole::dotPassive:
      font.setPointSizeF(8);
      break;
    case TextRole::secondary:
      font.setPointSizeF(small);
      break;
    case TextRole::warningProse:
    case TextRole::errorProse:
      font.setPointSizeF(small);
      font.setWeight(QFont::Medium);
      break;
    case TextRole::header:
      font.setPointSizeF(small);
      font.setWeight(QFont::DemiBold);
      break;
  }
  return font;
}

QColor RichTextLook::color(TextRole role, const QPalette& palette, bool highlighted) {
  // The selection outranks every role, since the role colours are not chosen for the highlight
  // behind the text.
  if (highlighted) return palette.color(QPalette::HighlightedText);
  const auto scheme = PellixUI::BusPalette::scheme(palette);
  switch (role) {
    case TextRole::name:
      return palette.color(QPalette::WindowText);
    case TextRole::dotActive:
      return PellixUI::BusPalette::color(PellixUI::BusTint::active, scheme);
    case TextRole::dotPassive:
      return scheme == PellixUI::ColorScheme::dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
    case TextRole::secondary:
    case TextRole::header:
      return PellixUI::BusPalette::secondaryColor(palette);
    case TextRole::warningProse:
      return PellixUI::BusPalette::warningProseColor(scheme);
    case TextRole::errorProse:
      return PellixUI::BusPalette::errorProseColor(scheme);
  }
  return palette.color(QPalette::WindowText);
}

RichMenu::RichMenu(QWidget* parent) : QMenu(parent), titleWatch_(std::make_unique<QObject>()) {
  auto* style = new RichMenuStyle();  // the menu owns it as its Qt parent
  style->setParent(this);
  setStyle(style);
}

// The watch object goes with the members, before Qt deletes the menu's items and submenus.
RichMenu::~RichMenu() = default;

// Setting a title again replaces the runs without a second connection. The handler uses the
// action's address only as a key, because the action is already being destroyed by then.
void RichMenu::setStyledTitle(QAction* action, const StyledText& title) {
  // The entry goes with its action, so a later action at the same address starts plain. The
  // watch hangs on an object of its own: removing an action from a widget cuts every connection
  // between the two, and the action leaves the menu before it is destroyed.
  if (!titles_.contains(action))
    connect(action, &QObject::destroyed, titleWatch_.get(), [this, action] { titles_.remove(action); });
  titles_.insert(action, title);
  // The runs are stored before the text is set, since the change of text can make an open menu
  // measure the item at once. The action's own text is a single line, with each line feed turned
  // into a space.
  action->setText(QString::fromStdString(plainText(title)).replace(QLatin1Char('\n'), QLatin1Char(' ')));
}

// The pointer leads into `titles_` itself, so it must not be kept beyond the next change to the
// titles.
const StyledText* RichMenu::styledTitle(const QAction* action) const {
  const auto found = titles_.constFind(action);
  return found == titles_.constEnd() ? nullptr : &found.value();
}

// QMenu calls this as it prepares an item for the style, which is given no action and could not
// tell the items apart. A plain item sets `current_` to null, so it cannot take over the runs of
// the item before it.
void RichMenu::initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const {
  QMenu::initStyleOption(option, action);
  current_ = styledTitle(action);
}

}  // namespace PellixApp
