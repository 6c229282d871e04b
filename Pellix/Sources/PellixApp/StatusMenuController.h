#pragma once
// The tray icon and its menu. The menu is rebuilt from the broker service each time it opens;
// while it is open, the service's once-a-second updates retitle the bus rows in place (an open
// submenu stays open) unless buses came, went or moved, or the notices changed, which rebuilds it.
// The open menu stays against the icon and keeps its width while titles narrow, widening only.
//
// Detailed rows: Qt reports no modifier changes for a tray menu, so the Alt key stands in for the
// Option key this way: when the menu opens, the keyboard's modifiers are queried (Alt held: the
// rows stay detailed until the menu closes), and while it is open the menu and its submenus watch
// their own Alt key presses and releases, which switch the rows between detailed and plain.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include "PellixApp/DesktopWorkspaces.h"
#include "PellixApp/StatusMenuModel.h"

class QAction;
class QKeyEvent;
class QMenu;
class QSystemTrayIcon;
class QWindow;

namespace PellixApp {

class BrokerService;
class DiagnosticsWindow;
class RichMenu;
class Updater;

/// The pictures of the menu: drawn here, since the desktop has no symbol catalogue of its own.
struct MenuPictures {
  MenuPictures() = delete;
  static QIcon symbol(const MenuSymbol& symbol, const QPalette& palette);
  /// The healthy icon (three points joined by a path) is drawn in the colour the tray announces
  /// for its icons when it announces one (`trayForeground`), otherwise in the text colour on a
  /// halo of the opposite tone. The warning (orange) and error (red) triangles sit on a dark halo.
  static QIcon trayIcon(Badge badge, const QPalette& palette, const std::optional<QColor>& trayForeground = {});
  /// "Pellix" or "Pellix — bus issue".
  static QString trayDescription(Badge badge);
};

class StatusMenuController : public QObject {
  Q_OBJECT
 public:
  StatusMenuController(BrokerService& service, Updater& updater, QObject* parent = nullptr);
  ~StatusMenuController() override;

  // --- What the menu shows ----------------------------------------------------------------------
  MenuInputs inputs() const;
  const StatusMenuModel& model() const noexcept { return model_; }
  RichMenu& menu() const noexcept { return *menu_; }
  QSystemTrayIcon& trayIcon() const noexcept { return *tray_; }
  Badge badge() const noexcept { return badge_; }
  bool isOpen() const noexcept { return isOpen_; }
  /// How many times the menu was rebuilt (retitling in place does not count).
  int rebuildCount() const noexcept { return rebuildCount_; }
  /// The menu items of the bus rows, in menu order.
  const std::vector<QAction*>& busActions() const noexcept { return busActions_; }

  // --- Menu lifecycle (connected to the menu; public so tests drive it without a screen) --------
  void menuNeedsUpdate();
  void menuWillOpen();
  void menuDidClose();
  /// After every change of the service and of the Alt key while the menu is open.
  void serviceDidUpdate();
  /// The Alt key went down or up while the menu is open.
  void setAltDown(bool down);

  // --- Replaceable for tests: modal and window work -----------------------------------------------
  /// Asks for a remote bus's settings (editing the given ones); the second argument holds the
  /// names the bus may not take.
  std::function<std::optional<PellixProtocol::RemoteBusSummary>(const std::optional<PellixProtocol::RemoteBusSummary>&,
                                                                 const std::vector<std::string>&)>
      presentRemoteBusDialog;
  std::function<void(const std::string& busName)> showDiagnostics;
  std::function<void()> requestQuit;
  /// Called at the end of every update of the service (after the icon and an open menu follow it).
  std::function<void()> afterUpdate;
  /// Whether Alt is held now; the keyboard's state by default.
  std::function<bool()> altHeldNow;

  /// Opens the bus's diagnostics window, or brings its open one to the front (the default of
  /// `showDiagnostics`).
  void openDiagnosticsWindow(const std::string& busName);
  /// The open diagnostics window of a bus.
  DiagnosticsWindow* diagnosticsWindow(const std::string& busName) const;

  /// Where a menu of `size` opens against the tray icon at `icon`: beside the icon on the side
  /// away from the screen edge the icon sits on (below an icon in a top panel), overlapping
  /// neither the icon nor, where the room allows, the panel, and within the screen's available
  /// area (a longer menu is cut to the room there and scrolls).
  static QRect frameAgainstIcon(const QSize& size, const QRect& icon, const QRect& screen, const QRect& available);

  /// Fills a menu with the entries; `onTrigger` runs for a chosen item with a command, and
  /// `busActions` (when given) collects the bus rows' items in order.
  static void fillMenu(QMenu& menu, const std::vector<MenuEntry>& entries, QObject* keyWatcher,
                       const std::function<void(const MenuEntry&)>& onTrigger, std::vector<QAction*>* busActions);

  /// Runs what choosing the entry does (the menu's items call it too).
  void perform(const MenuEntry& entry);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  void retitle();
  bool detailed() const;
  void updateTrayIcon(bool force = false);
  void keepMenuOnScreen();
  /// The quit item's key while the menu is open: a tray menu has no window of its own that would
  /// deliver its item's shortcut.
  bool isQuitKey(const QKeyEvent& key) const;
  void quitFromKey();
  /// Places the menu being shown against the tray icon; false when the icon's place is unknown.
  bool placeAgainstIcon();
  /// The open menu widens with its rows but does not narrow (titles of changing width would move
  /// its edge every second), until it closes or the rows switch between plain and detailed.
  QSize openMenuSize() const;
  void holdMenuWidth(int width);
  void letMenuShrink();
  /// An open submenu and where it stood beside its row before the menu changed.
  struct OpenSubmenu {
    QPointer<QMenu> menu;
    QRect row;
    QRect frame;
  };
  std::vector<OpenSubmenu> openSubmenus() const;
  /// Moves open submenus along with their rows after the menu moved or its rows changed size.
  void followRows(const std::vector<OpenSubmenu>& before, const QRect& menuBefore);

  BrokerService& service_;
  Updater& updater_;
  std::unique_ptr<RichMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  StatusMenuModel model_;
  std::vector<QAction*> busActions_;
  Badge badge_ = Badge::none;
  bool iconShown_ = false;
  bool isOpen_ = false;
  /// Whether the application was the active one when the menu opened; then also the window of
  /// ours that had the focus and the window the window manager had active.
  bool openedActive_ = false;
  QPointer<QWindow> focusWhenOpened_;
  std::optional<ActiveWindow> managerActiveWhenOpened_;
  bool openedWithAlt_ = false;
  bool altDown_ = false;
  /// Where the open menu was first placed.
  std::optional<QPoint> openedAt_;
  int rebuildCount_ = 0;
  struct LaterDeleter {
    void operator()(QObject* object) const;
  };
  std::map<std::string, std::unique_ptr<DiagnosticsWindow, LaterDeleter>> diagnosticsWindows_;
};

}  // namespace PellixApp
