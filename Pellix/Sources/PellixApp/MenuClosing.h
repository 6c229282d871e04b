#pragma once
// Why the open tray menu closed, and whether it opens again.
//
// Qt closes every open menu when the application stops being the active one. A window of ours
// that had the focus and left the screen makes it so: minimised, closed, or left on another
// desktop by the user just before a click on the icon. On a busy machine the toolkit is told only
// after that click has opened the menu, which then closes under the user's hands although the
// user closed nothing (the open menu holds the pointer and the keyboard: an outside click, Escape
// or a chosen item close it while the application is still active). Such a menu opens again.
//
// The same news also comes when another application takes the focus while the menu is open: the
// user switched to it (a pager, a task bar, a window manager's key), or it opened a window of its
// own. The keyboard then belongs to that application and the menu stays closed. The two are told
// apart by what the window manager has active (_NET_ACTIVE_WINDOW), read as the menu opened and
// as it closed, and by whether the window of ours that had the focus is still on the screen.

#include <optional>

#include "PellixApp/DesktopWorkspaces.h"

namespace PellixApp {

/// What is known when the open menu closes.
struct MenuClosing {
  /// Whether the toolkit had the application active when the menu opened, and has now.
  bool activeWhenOpened = false;
  bool activeNow = false;
  /// The window the window manager had active when the menu opened, and has now; nothing where
  /// no window manager tells.
  std::optional<ActiveWindow> managerActiveWhenOpened;
  std::optional<ActiveWindow> managerActiveNow;
  /// Whether the window of ours that had the focus when the menu opened is on the screen now
  /// (shown, not minimised, on the user's desktop).
  bool focusWindowOnScreen = false;

  bool operator==(const MenuClosing&) const = default;
};

/// Whether the menu opens again where it was: closed because the application stopped being the
/// active one, while no other application took the focus since it opened.
/// - Another application's window made active since the menu opened: the user went there, or it
///   took the focus; the keyboard stays with it.
/// - The window of ours that had the focus is still on the screen, and was the active one as the
///   menu opened (or no window manager tells): something else took the focus from it meanwhile.
/// - Otherwise the news is older than the menu (the window manager had no window of ours active
///   as it opened: the toolkit was told late), or the window left the screen and nobody else has
///   the focus: the menu opens again, as the user opened it (a submenu that was open is not).
bool opensAgain(const MenuClosing& closing);

}  // namespace PellixApp
