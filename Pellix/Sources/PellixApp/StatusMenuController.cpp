#include "PellixApp/StatusMenuController.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include "PellixApp/AppText.h"
#include "PellixApp/BrokerService.h"
#include "PellixApp/DesktopWorkspaces.h"
#include "PellixApp/DiagnosticsWindow.h"
#include "PellixApp/MenuClosing.h"
#include "PellixApp/RemoteBusDialog.h"
#include "PellixApp/RichMenu.h"
#include "PellixApp/SignalGlyphs.h"
#include "PellixApp/TrayHostColors.h"
#include "PellixApp/Updater.h"
#include "PellixUI/BusGlyphs.h"
#include "PellixUI/BusPalette.h"

namespace PellixApp {

namespace {

const QColor systemOrange(255, 149, 0);
const QColor systemRed(255, 59, 48);

QPixmap trianglePixmap(const QColor& color, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QPainterPath triangle;
  triangle.moveTo(s / 2, s * 0.08);
  triangle.lineTo(s * 0.96, s * 0.9);
  triangle.lineTo(s * 0.04, s * 0.9);
  triangle.closeSubpath();
  painter.fillPath(triangle, color);
  painter.setPen(QPen(Qt::white, std::max(1.0, s / 9), Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(s / 2, s * 0.36), QPointF(s / 2, s * 0.62));
  painter.drawPoint(QPointF(s / 2, s * 0.76));
  return pixmap;
}

QIcon triangleIcon(const QColor& color) {
  QIcon icon;
  for (const int size : {16, 22, 32, 64}) icon.addPixmap(trianglePixmap(color, size));
  return icon;
}

/// The healthy icon's symbol: three points joined by a path.
constexpr std::string_view healthySymbol = "point.3.connected.trianglepath.dotted";

QPixmap healthyPixmap(const QColor& color, int size) { return SignalGlyphs::pixmap(healthySymbol, color, size); }

/// A tray icon on a halo: the picture drawn by `draw` in `color`, ringed by the same picture in
/// `halo`. The panel's colour is not known (a light application under a dark panel is common), so
/// the picture and its ring together read on a light panel and on a dark one alike.
QIcon haloedIcon(const std::function<QPixmap(const QColor&, int)>& draw, const QColor& color, const QColor& halo) {
  QIcon icon;
  for (const int size : {16, 22, 32, 64}) {
    const int width = std::max(1, size / 14);
    const int inner = size - 2 * width;
    const QPixmap glyph = draw(color, inner);
    // The ring is the picture's shape alone, whatever colours the picture has inside.
    QPixmap outline = draw(color, inner);
    {
      QPainter tint(&outline);
      tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
      tint.fillRect(outline.rect(), halo);
    }
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int dx = -width; dx <= width; ++dx)
      for (int dy = -width; dy <= width; ++dy)
        if (dx * dx + dy * dy <= width * width + 1) painter.drawPixmap(width + dx, width + dy, outline);
    painter.drawPixmap(width, width, glyph);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

/// The warning and error icons: the triangle on a dark ring, which orange and red lack against a
/// light panel (on a dark one the triangle itself stands out).
QIcon haloedTriangle(const QColor& color) { return haloedIcon(trianglePixmap, color, QColor(Qt::black)); }

}  // namespace

QIcon MenuPictures::symbol(const MenuSymbol& symbol, const QPalette& palette) {
  QColor color;
  switch (symbol.color.kind) {
    case SymbolColor::Kind::tint:
      color = PellixUI::BusPalette::color(symbol.color.tint, palette);
      break;
    case SymbolColor::Kind::orange:
      color = systemOrange;
      break;
    case SymbolColor::Kind::red:
      color = systemRed;
      break;
  }
  if (symbol.name == "exclamationmark.triangle.fill") return triangleIcon(color);
  if (!PellixUI::BusGlyphs::knows(symbol.name)) return {};
  return PellixUI::BusGlyphs::icon(symbol.name, color);
}

QIcon MenuPictures::trayIcon(Badge badge, const QPalette& palette, const std::optional<QColor>& trayForeground) {
  switch (badge) {
    case Badge::none: {
      if (trayForeground) {
        QIcon icon;
        for (const int size : {16, 22, 32, 64}) icon.addPixmap(healthyPixmap(*trayForeground, size));
        return icon;
      }
      // The symbol in the text colour on a halo of the opposite tone.
      const QColor color = palette.color(QPalette::WindowText);
      return haloedIcon(healthyPixmap, color, color.lightness() < 128 ? QColor(Qt::white) : QColor(Qt::black));
    }
    case Badge::warning:
      return haloedTriangle(systemOrange);
    case Badge::error:
      return haloedTriangle(systemRed);
  }
  return {};
}

QString MenuPictures::trayDescription(Badge badge) {
  if (badge == Badge::none) return appQString("Pellix", "Screen-reader name for the healthy tray icon");
  return appQString("Pellix — bus issue", "Screen-reader name for the tray icon while a bus is in trouble");
}

StatusMenuController::StatusMenuController(BrokerService& service, Updater& updater, QObject* parent)
    : QObject(parent),
      service_(service),
      updater_(updater),
      menu_(std::make_unique<RichMenu>()),
      tray_(std::make_unique<QSystemTrayIcon>()) {
  presentRemoteBusDialog = [](const std::optional<PellixProtocol::RemoteBusSummary>& editing,
                              const std::vector<std::string>& namesInUse) {
    return RemoteBusDialog::present(editing, namesInUse);
  };
  requestQuit = [] { QApplication::quit(); };
  showDiagnostics = [this](const std::string& name) { openDiagnosticsWindow(name); };
  altHeldNow = [] { return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier); };

  menu_->installEventFilter(this);
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    menuNeedsUpdate();
    menuWillOpen();
  });
  connect(menu_.get(), &QMenu::aboutToHide, this, [this] { menuDidClose(); });
  tray_->setContextMenu(menu_.get());
  // A click on the icon opens the same menu (desktops differ in which button shows it). A click
  // that follows another on the icon within the double-click time comes as a double click: when
  // the menu is not open by then (the first click's menu was closed already), that click opens
  // it; when it is, the menu has the pointer and keeps it (see eventFilter).
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && !menu_->isVisible())
      menu_->popup(QCursor::pos());
  });
  updateTrayIcon(true);
  tray_->show();

  QPointer<StatusMenuController> weak(this);
  service_.onUpdate = [weak] {
    if (weak) weak->serviceDidUpdate();
  };
  updater_.onChange = [weak] {
    if (weak) weak->serviceDidUpdate();
  };
}

StatusMenuController::~StatusMenuController() {
  // Not inside a close event here: the windows can go at once.
  for (auto& [name, window] : diagnosticsWindows_) delete window.release();
  service_.onUpdate = nullptr;
  updater_.onChange = nullptr;
  tray_->setContextMenu(nullptr);
}

MenuInputs StatusMenuController::inputs() const {
  MenuInputs inputs;
  inputs.buses = service_.buses();
  inputs.startupError = service_.startupError();
  if (const auto& failure = service_.rateChangeFailure())
    inputs.rateChangeFailure = std::make_pair(failure->device, failure->bitsPerSecond);
  inputs.refusal = service_.refusal();
  inputs.settingsProblem = service_.settingsProblem();
  inputs.undrivableDevices = service_.undrivableDevices();
  inputs.setAsideRemoteBuses = service_.setAsideRemoteBuses();
  inputs.pendingVersion = updater_.pendingVersion();
  inputs.canCheckForUpdates = updater_.controller().canCheckForUpdates();
  return inputs;
}

bool StatusMenuController::detailed() const { return openedWithAlt_ || altDown_; }

void StatusMenuController::menuNeedsUpdate() {
  if (!isOpen_) altDown_ = altHeldNow && altHeldNow();
  rebuild();
}

void StatusMenuController::menuWillOpen() {
  isOpen_ = true;
  openedActive_ = QGuiApplication::applicationState() == Qt::ApplicationActive;
  focusWhenOpened_ = openedActive_ ? QGuiApplication::focusWindow() : nullptr;
  managerActiveWhenOpened_ = openedActive_ ? DesktopWorkspaces::activeWindow() : std::nullopt;
  altDown_ = altHeldNow && altHeldNow();
  openedWithAlt_ = altDown_;
  if (openedWithAlt_) retitle();
  service_.probeRemoteBuses();
}

void StatusMenuController::menuDidClose() {
  MenuClosing closing;
  closing.activeWhenOpened = openedActive_;
  closing.activeNow = QGuiApplication::applicationState() == Qt::ApplicationActive;
  // What the window manager tells is asked only of a menu the toolkit closed for the application.
  if (closing.activeWhenOpened && !closing.activeNow) {
    closing.managerActiveWhenOpened = managerActiveWhenOpened_;
    closing.managerActiveNow = DesktopWorkspaces::activeWindow();
    closing.focusWindowOnScreen = focusWhenOpened_ && DesktopWorkspaces::isOnScreen(*focusWhenOpened_);
  }
  isOpen_ = false;
  openedActive_ = false;
  focusWhenOpened_ = nullptr;
  managerActiveWhenOpened_.reset();
  openedAt_.reset();
  letMenuShrink();
  openedWithAlt_ = false;
  altDown_ = false;
  if (opensAgain(closing))
    QTimer::singleShot(0, this, [this, at = menu_->pos()] {
      if (!menu_->isVisible()) menu_->popup(at);
    });
}

void StatusMenuController::setAltDown(bool down) {
  if (!isOpen_ || down == altDown_) return;
  altDown_ = down;
  // Rows switched between plain and detailed by the user: the menu takes their size, smaller too.
  letMenuShrink();
  serviceDidUpdate();
}

bool StatusMenuController::eventFilter(QObject* watched, QEvent* event) {
  // Sent after the menu took its size and place, before it reaches the screen.
  if (watched == menu_.get() && event->type() == QEvent::Show) placeAgainstIcon();
  // The second click of a double click on the icon whose first click opened the menu: it comes
  // to the open menu, which holds the pointer, and would close it as any click outside it does.
  // The menu stays, as the user asked for it. A later click on the icon is a click of its own,
  // which closes the menu.
  if (event->type() == QEvent::MouseButtonDblClick &&
      tray_->geometry().contains(static_cast<QMouseEvent*>(event)->globalPosition().toPoint()))
    return true;
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Alt) {
      setAltDown(event->type() == QEvent::KeyPress);
      // Taken here: a menu closes itself on Alt in the styles that navigate menu bars by it.
      return true;
    }
    if (event->type() == QEvent::KeyPress && isQuitKey(*key)) {
      quitFromKey();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

bool StatusMenuController::isQuitKey(const QKeyEvent& key) const {
  for (const auto& entry : model_.entries)
    if (entry.command == MenuCommand::quit && !entry.shortcut.empty())
      return QKeySequence(key.keyCombination()) == QKeySequence(QString::fromStdString(entry.shortcut));
  return false;
}

void StatusMenuController::quitFromKey() {
  // As choosing the item does: the menus close, then the same quit (and its question while
  // programs use a bus).
  for (auto* submenu : menu_->findChildren<QMenu*>()) submenu->hide();
  menu_->hide();
  MenuEntry quit;
  quit.command = MenuCommand::quit;
  perform(quit);
}

QRect StatusMenuController::frameAgainstIcon(const QSize& size, const QRect& icon, const QRect& screen,
                                             const QRect& available) {
  // The icon's panel is on the screen edge nearest to it; the menu opens away from that edge.
  const int toTop = icon.top() - screen.top();
  const int toBottom = screen.bottom() - icon.bottom();
  const int toLeft = icon.left() - screen.left();
  const int toRight = screen.right() - icon.right();
  const int nearest = std::min({toTop, toBottom, toLeft, toRight});
  QRect room = available;
  QRect frame(QPoint(), size);
  if (nearest == toTop) {
    room.setTop(std::max(room.top(), icon.bottom() + 1));
    frame.moveTopLeft({icon.left(), room.top()});
  } else if (nearest == toBottom) {
    room.setBottom(std::min(room.bottom(), icon.top() - 1));
    frame.moveBottomLeft({icon.left(), room.bottom()});
  } else if (nearest == toLeft) {
    room.setLeft(std::max(room.left(), icon.right() + 1));
    frame.moveTopLeft({room.left(), icon.top()});
  } else {
    room.setRight(std::min(room.right(), icon.left() - 1));
    frame.moveTopRight({room.right(), icon.top()});
  }
  frame.setWidth(std::min(frame.width(), room.width()));
  frame.setHeight(std::min(frame.height(), room.height()));
  if (frame.right() > room.right()) frame.moveRight(room.right());
  if (frame.left() < room.left()) frame.moveLeft(room.left());
  if (frame.bottom() > room.bottom()) frame.moveBottom(room.bottom());
  if (frame.top() < room.top()) frame.moveTop(room.top());
  return frame;
}

bool StatusMenuController::placeAgainstIcon() {
  // The icon's place is known where the icon is a window in a panel's tray; elsewhere (a
  // notifier host draws the icon) the menu stays where the platform put it.
  const QRect icon = tray_->geometry();
  if (icon.isEmpty()) return false;
  const QScreen* screen = QGuiApplication::screenAt(icon.center());
  if (!screen) return false;
  const QRect frame = frameAgainstIcon(openMenuSize(), icon, screen->geometry(), screen->availableGeometry());
  if (frame != menu_->geometry()) menu_->setGeometry(frame);
  holdMenuWidth(frame.width());
  return true;
}

QSize StatusMenuController::openMenuSize() const {
  const QSize wanted = menu_->sizeHint();
  return {std::max(wanted.width(), menu_->minimumWidth()), wanted.height()};
}

void StatusMenuController::holdMenuWidth(int width) {
  // The menu itself resizes to its contents when an item changes: at least this wide, so that a
  // narrower title (a frame rate of fewer digits) does not move its edge to and fro. Its height
  // follows its rows, which change only when rows come, go or switch detail.
  if (isOpen_ && menu_->minimumWidth() != width) menu_->setMinimumWidth(width);
}

void StatusMenuController::letMenuShrink() {
  if (menu_->minimumWidth() != 0) menu_->setMinimumWidth(0);
}

std::vector<StatusMenuController::OpenSubmenu> StatusMenuController::openSubmenus() const {
  std::vector<OpenSubmenu> open;
  for (auto* submenu : menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) {
    if (!submenu->isVisible()) continue;
    const QRect row = menu_->actionGeometry(submenu->menuAction());
    open.push_back({submenu, QRect(menu_->mapToGlobal(row.topLeft()), row.size()), submenu->geometry()});
  }
  return open;
}

void StatusMenuController::followRows(const std::vector<OpenSubmenu>& before, const QRect& menuBefore) {
  const QRect menuNow = menu_->geometry();
  const QRect area = menu_->screen() ? menu_->screen()->availableGeometry() : QRect();
  for (const auto& open : before) {
    if (!open.menu || !open.menu->isVisible()) continue;
    const QRect rowNow = menu_->actionGeometry(open.menu->menuAction());
    QRect frame = open.frame;
    frame.moveTop(open.frame.top() + menu_->mapToGlobal(rowNow.topLeft()).y() - open.row.top());
    // It keeps its side of the menu and its distance from the menu's edge on that side; one that
    // would leave the screen goes to the other side.
    const bool onTheLeft = open.frame.center().x() < menuBefore.center().x();
    const int gap = onTheLeft ? menuBefore.left() - open.frame.right() : open.frame.left() - menuBefore.right();
    if (onTheLeft)
      frame.moveRight(menuNow.left() - gap);
    else
      frame.moveLeft(menuNow.right() + gap);
    if (area.isValid() && onTheLeft && frame.left() < area.left()) frame.moveLeft(menuNow.right() + gap);
    if (area.isValid() && !onTheLeft && frame.right() > area.right()) frame.moveRight(menuNow.left() - gap);
    if (frame != open.menu->geometry()) {
      open.menu->setGeometry(frame);
      // Drawn at once where it now stands: what was under it would otherwise show until the
      // pointer reaches it.
      open.menu->update();
    }
  }
}

void StatusMenuController::serviceDidUpdate() {
  updateTrayIcon();
  if (isOpen_) {
    if (model_.canRetitle(inputs())) {
      const auto submenus = openSubmenus();
      const QRect before = menu_->geometry();
      retitle();
      keepMenuOnScreen();
      followRows(submenus, before);
    } else {
      rebuild();
      keepMenuOnScreen();
    }
  }
  if (afterUpdate) afterUpdate();
}

void StatusMenuController::keepMenuOnScreen() {
  // The open menu takes the size of its new rows where it opened, widening but not narrowing
  // while it is open; rows that grew must not push it past the screen's edges.
  if (!menu_->isVisible()) return;
  const QScreen* screen = menu_->screen();
  if (!screen) return;
  // Against the icon, as it opened: wider rows widen it away from the screen's edge.
  if (placeAgainstIcon()) return;
  if (!openedAt_) openedAt_ = menu_->geometry().topLeft();
  const QRect area = screen->availableGeometry();
  QRect frame(*openedAt_, openMenuSize());
  if (frame.right() > area.right()) frame.moveRight(area.right());
  if (frame.bottom() > area.bottom()) frame.moveBottom(area.bottom());
  frame.moveLeft(std::max(frame.left(), std::min(area.left(), openedAt_->x())));
  frame.moveTop(std::max(frame.top(), std::min(area.top(), openedAt_->y())));
  if (frame != menu_->geometry()) menu_->setGeometry(frame);
  holdMenuWidth(frame.width());
}

void StatusMenuController::rebuild() {
  ++rebuildCount_;
  model_ = StatusMenuModel::build(inputs(), detailed());
  busActions_.clear();
  // The submenus of the last build go with their items; an open one closes on a later turn.
  for (auto* submenu : menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) {
    submenu->hide();
    submenu->deleteLater();
  }
  menu_->clear();
  fillMenu(*menu_, model_.entries, this, [this](const MenuEntry& entry) { perform(entry); }, &busActions_);
}

void StatusMenuController::retitle() {
  const MenuInputs now = inputs();
  const bool detail = detailed();
  model_.entries[model_.headerIndex].title = StatusMenuModel::headerTitle(now);
  const auto actions = menu_->actions();
  if (model_.headerIndex < static_cast<std::size_t>(actions.size()))
    menu_->setStyledTitle(actions[static_cast<qsizetype>(model_.headerIndex)], model_.entries[model_.headerIndex].title);
  for (std::size_t i = 0; i < model_.busRows.size() && i < busActions_.size(); ++i) {
    auto& entry = model_.entries[model_.busRows[i].second];
    entry.title = BusRows::rowTitle(now.buses[i], detail);
    menu_->setStyledTitle(busActions_[i], entry.title);
    // Qt takes every new icon for a change of the item, the same picture too, and lays the open
    // menu out again: only a changed symbol is set.
    const MenuSymbol symbol = BusRows::icon(now.buses[i]);
    if (entry.symbol != symbol) {
      entry.symbol = symbol;
      busActions_[i]->setIcon(MenuPictures::symbol(symbol, menu_->palette()));
    }
  }
  menu_->update();
}

void StatusMenuController::fillMenu(QMenu& menu, const std::vector<MenuEntry>& entries, QObject* keyWatcher,
                                    const std::function<void(const MenuEntry&)>& onTrigger,
                                    std::vector<QAction*>* busActions) {
  auto* rich = qobject_cast<RichMenu*>(&menu);
  for (const auto& entry : entries) {
    if (entry.isSeparator) {
      menu.addSeparator();
      continue;
    }
    QAction* action = nullptr;
    if (!entry.submenu.empty()) {
      // Submenus live as long as the menu that holds them (cleared on the next rebuild).
      auto* submenu = new QMenu(&menu);
      if (keyWatcher) submenu->installEventFilter(keyWatcher);
      fillMenu(*submenu, entry.submenu, keyWatcher, onTrigger, nullptr);
      action = submenu->menuAction();
      menu.addAction(action);
    } else {
      action = menu.addAction(QString());
    }
    if (rich && entry.title.size() > 0 && (entry.title.size() > 1 || entry.title.front().role != TextRole::name ||
                                           entry.text().find('\n') != std::string::npos))
      rich->setStyledTitle(action, entry.title);
    else
      action->setText(QString::fromStdString(entry.text()));
    if (entry.symbol) action->setIcon(MenuPictures::symbol(*entry.symbol, menu.palette()));
    action->setEnabled(entry.enabled);
    if (entry.checkable) {
      action->setCheckable(true);
      action->setChecked(entry.checked);
    }
    if (!entry.shortcut.empty()) action->setShortcut(QKeySequence(QString::fromStdString(entry.shortcut)));
    if (entry.command != MenuCommand::none && onTrigger)
      QObject::connect(action, &QAction::triggered, &menu, [onTrigger, entry] { onTrigger(entry); });
    if (busActions && !entry.busName.empty() && !entry.submenu.empty()) busActions->push_back(action);
  }
}

namespace {

/// The names of every bus the service last saw (adapters, virtual and remote buses), but `own`.
std::vector<std::string> namesInUse(const BrokerService& service, const std::string& own) {
  std::vector<std::string> names;
  for (const auto& bus : service.buses())
    if (bus.name != own) names.push_back(bus.name);
  return names;
}

}  // namespace

void StatusMenuController::perform(const MenuEntry& entry) {
  switch (entry.command) {
    case MenuCommand::none:
      return;
    case MenuCommand::pickRate: {
      const auto& rates = StatusMenuModel::rateOptions();
      if (entry.tag < 0 || static_cast<std::size_t>(entry.tag) >= rates.size() || entry.busName.empty()) return;
      service_.setBitrate(entry.busName, rates[static_cast<std::size_t>(entry.tag)]);
      return;
    }
    case MenuCommand::pickMode:
      if (!entry.busName.empty()) service_.setMode(entry.busName, entry.mode);
      return;
    case MenuCommand::removeBus: {
      if (entry.busName.empty()) return;
      const auto& buses = service_.buses();
      const auto found = std::find_if(buses.begin(), buses.end(), [&](const auto& bus) { return bus.name == entry.busName; });
      if (found != buses.end() && found->isRemote)
        service_.removeRemoteBus(entry.busName);
      else
        service_.removeVirtualBus(entry.busName);
      return;
    }
    case MenuCommand::addVirtualBus:
      service_.addVirtualBus();
      return;
    case MenuCommand::addRemoteBus:
      // Dialogs and windows open on a later turn, after the menu has finished its own events.
      QTimer::singleShot(0, this, [this] {
        if (!presentRemoteBusDialog) return;
        if (const auto summary = presentRemoteBusDialog(std::nullopt, namesInUse(service_, {}))) service_.addRemoteBus(*summary);
      });
      return;
    case MenuCommand::editRemoteBus: {
      if (!entry.remote) return;
      const auto old = *entry.remote;
      QTimer::singleShot(0, this, [this, old] {
        if (!presentRemoteBusDialog) return;
        if (const auto summary = presentRemoteBusDialog(old, namesInUse(service_, old.name)))
          service_.updateRemoteBus(old.name, *summary);
      });
      return;
    }
    case MenuCommand::editSetAsideRemoteBus: {
      if (!entry.setAside) return;
      const PellixBroker::SetAsideRemoteBus stored = *entry.setAside;
      QTimer::singleShot(0, this, [this, stored] {
        if (!presentRemoteBusDialog) return;
        // The stored name is no bus's own: it may be the very name that is taken.
        if (const auto summary = presentRemoteBusDialog(stored.config.summary(), namesInUse(service_, {})))
          service_.replaceSetAsideRemoteBus(stored, *summary);
      });
      return;
    }
    case MenuCommand::removeSetAsideRemoteBus:
      if (entry.setAside) service_.dropSetAsideRemoteBus(*entry.setAside);
      return;
    case MenuCommand::showDiagnostics: {
      if (entry.busName.empty()) return;
      const auto name = entry.busName;
      QTimer::singleShot(0, this, [this, name] {
        if (showDiagnostics) showDiagnostics(name);
      });
      return;
    }
    case MenuCommand::checkForUpdates:
      updater_.controller().checkForUpdates();
      return;
    case MenuCommand::quit:
      if (requestQuit) requestQuit();
      return;
  }
}

void StatusMenuController::LaterDeleter::operator()(QObject* object) const {
  // A window goes on a later turn: it may be the one whose close event is running.
  if (object) object->deleteLater();
}

void StatusMenuController::openDiagnosticsWindow(const std::string& busName) {
  auto found = diagnosticsWindows_.find(busName);
  if (found == diagnosticsWindows_.end()) {
    QPointer<StatusMenuController> weak(this);
    std::unique_ptr<DiagnosticsWindow, LaterDeleter> window(
        new DiagnosticsWindow(busName, service_, [weak](const std::string& name) {
          if (weak) weak->diagnosticsWindows_.erase(name);
        }));
    found = diagnosticsWindows_.emplace(busName, std::move(window)).first;
  }
  DiagnosticsWindow& window = *found->second;
  // A window left on another desktop comes to the user's; a minimised one comes back as it was
  // (maximised or not); then it comes to the front.
  DesktopWorkspaces::bringToCurrentDesktop(window);
  if (window.windowState() & Qt::WindowMinimized)
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window.show();
  window.raise();
  window.activateWindow();
}

DiagnosticsWindow* StatusMenuController::diagnosticsWindow(const std::string& busName) const {
  const auto found = diagnosticsWindows_.find(busName);
  return found == diagnosticsWindows_.end() ? nullptr : found->second.get();
}

void StatusMenuController::updateTrayIcon(bool force) {
  const Badge now = StatusMenuModel::badge(inputs());
  if (!force && iconShown_ && now == badge_) return;
  badge_ = now;
  iconShown_ = true;
  tray_->setIcon(MenuPictures::trayIcon(badge_, menu_->palette(), TrayHostColors::foreground()));
  tray_->setToolTip(MenuPictures::trayDescription(badge_));
}

}  // namespace PellixApp
