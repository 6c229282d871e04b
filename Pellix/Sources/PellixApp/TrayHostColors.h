#pragma once
// The colours a desktop's system tray announces for the symbols of its icons, so that an icon
// drawn in them matches the panel, light or dark.

#include <optional>

#include <QColor>

namespace PellixApp {

struct TrayHostColors {
  TrayHostColors() = delete;
  /// The symbols' colour the X11 system tray of the first screen announces
  /// (_NET_SYSTEM_TRAY_COLORS on its manager's window); nothing elsewhere, or when it announces
  /// none or a value of another shape.
  static std::optional<QColor> foreground();
};

}  // namespace PellixApp
