#pragma once
// The desktops (workspaces) of an X11 window manager, as far as the application's windows need
// them: a window the user asks for again is brought to the desktop the user is on.

class QWidget;

namespace PellixApp {

struct DesktopWorkspaces {
  DesktopWorkspaces() = delete;
  /// Asks the window manager to move the shown top-level `window` to the desktop the user is on
  /// (_NET_WM_DESKTOP, as the window's own request), when it is on another one. Nothing for a
  /// window on every desktop, a window manager without desktops, or another platform.
  static void bringToCurrentDesktop(const QWidget& window);
};

}  // namespace PellixApp
