#pragma once
// The desktops (workspaces) of an X11 window manager, as far as the application's windows need
// them: a window the user asks for again is brought to the desktop the user is on, and whether a
// window is on the screen and which window the window manager has active are read from the X
// server itself, which knows them before the toolkit is told.

#include <cstdint>
#include <optional>

class QWidget;
class QWindow;

namespace PellixApp {

/// The window the window manager has active (_NET_ACTIVE_WINDOW).
struct ActiveWindow {
  /// The X window; 0 when no window is active.
  std::uint32_t id = 0;
  /// Whether it is one of the application's own windows.
  bool ours = false;

  bool isAnotherApplications() const noexcept { return id != 0 && !ours; }
  bool operator==(const ActiveWindow&) const = default;
};

struct DesktopWorkspaces {
  DesktopWorkspaces() = delete;
  /// Asks the window manager to move the shown top-level `window` to the desktop the user is on
  /// (_NET_WM_DESKTOP, as the window's own request), when it is on another one. Nothing for a
  /// window on every desktop, a window manager without desktops, or another platform.
  static void bringToCurrentDesktop(const QWidget& window);
  /// The window the window manager has active now; nothing where no window manager tells (a
  /// bare X server, another platform).
  static std::optional<ActiveWindow> activeWindow();
  /// Whether the top-level `window` is on the screen now: shown, not minimised, and on the
  /// desktop the user is on (its frame mapped), as the X server has it; elsewhere as the toolkit
  /// has it.
  static bool isOnScreen(const QWindow& window);
};

}  // namespace PellixApp
