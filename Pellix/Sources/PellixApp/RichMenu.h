#pragma once
// A menu whose items may carry several lines of styled runs. Qt draws a "\n" in an item text as a
// blank, so the menu's style draws such items itself: every run as plain text in the font and
// colour of its role (never as markup).

#include <memory>

#include <QColor>
#include <QFont>
#include <QHash>
#include <QMenu>
#include <QPalette>

#include "PellixApp/BusRows.h"

namespace PellixApp {

/// Fonts and colours of the text roles.
struct RichTextLook {
  static QFont font(TextRole role, const QFont& base);
  /// On a highlighted row every run takes the highlighted-text colour: the warning, error and
  /// secondary colours are chosen for the menu's background and fade on the highlight.
  static QColor color(TextRole role, const QPalette& palette, bool highlighted = false);
};

class RichMenu : public QMenu {
  Q_OBJECT
 public:
  explicit RichMenu(QWidget* parent = nullptr);
  ~RichMenu() override;

  /// Gives the action a styled title; its plain text is kept for accessibility and search.
  void setStyledTitle(QAction* action, const StyledText& title);
  const StyledText* styledTitle(const QAction* action) const;
  /// The styled title of the item being sized or drawn right now (for the menu's style).
  const StyledText* current() const noexcept { return current_; }

 protected:
  void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override;

 private:
  std::unique_ptr<QObject> titleWatch_;
  QHash<const QAction*, StyledText> titles_;
  mutable const StyledText* current_ = nullptr;
};

}  // namespace PellixApp
