#pragma once
// A client of an X server that looks at it as a user does: which windows are mapped, where, what
// they are called and what they show, and input sent through the XTEST extension. Xlib stays
// inside XDisplay.cpp: its macros (None, Bool, KeyPress…) clash with Qt's and the standard
// library's names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace PellixTesting {

using WindowId = unsigned long;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

/// Part of the screen as 0xRRGGBB pixels, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
  /// Writes the picture as a PNG file, each pixel as a square of `scale` pixels; false when it
  /// cannot.
  bool savePng(const std::string& path, int scale = 1) const;
};

class XDisplay {
 public:
  /// Connects to the display `name` (":3"); throws std::runtime_error when it cannot. X errors,
  /// such as a window that went away while it was looked at, make the calls below answer
  /// "nothing" instead of ending the process.
  explicit XDisplay(const std::string& name);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Rect screen() const;

  // --- Windows (empty answers for a window that is gone) -------------------------------------
  /// The root window's children, from the bottom of the stack to the top.
  std::vector<WindowId> topLevels() const;
  /// Every window below `window`, at any depth.
  std::vector<WindowId> descendants(WindowId window) const;
  /// Where the window is on the screen, while it is mapped and all its ancestors are.
  std::optional<Rect> viewableRect(WindowId window) const;
  bool overridesRedirect(WindowId window) const;
  /// WM_CLASS: the instance name and the class name.
  std::pair<std::string, std::string> windowClass(WindowId window) const;
  /// _NET_WM_NAME, or WM_NAME when the window has none.
  std::string title(WindowId window) const;
  std::optional<long> processId(WindowId window) const;
  /// The atom names of _NET_WM_WINDOW_TYPE, e.g. "_NET_WM_WINDOW_TYPE_DIALOG".
  std::vector<std::string> windowTypes(WindowId window) const;
  /// Whether some client owns the selection (e.g. "_NET_SYSTEM_TRAY_S0").
  bool selectionOwned(const std::string& selection) const;
  /// The window that owns the selection.
  std::optional<WindowId> selectionOwner(const std::string& selection) const;
  /// The root window.
  WindowId root() const;
  /// A property of 32-bit cardinals (e.g. _NET_FRAME_EXTENTS: left, right, top, bottom); empty
  /// when the window has none.
  std::vector<long> cardinals(WindowId window, const std::string& property) const;
  /// The atom names of a property that lists atoms (e.g. _NET_WM_STATE).
  std::vector<std::string> atoms(WindowId window, const std::string& property) const;
  /// WM_STATE's state, set by the window manager: 1 normal, 3 iconic; nothing when unset.
  std::optional<long> wmState(WindowId window) const;
  /// Maps the window, as its client would (under a window manager: asks it to).
  void map(WindowId window);
  /// Asks the window manager to minimise the window, as its title bar's button does.
  void iconify(WindowId window);
  /// Sets a property of 32-bit cardinals on a window, as its client would.
  void setCardinals(WindowId window, const std::string& property, const std::vector<unsigned long>& values);
  /// The atom of a name, to pass in a client message.
  long atom(const std::string& name) const;
  /// Asks the window manager for something about `window` (the root window for the desktop
  /// itself) with a client message of 32-bit items, as a pager or a taskbar does: e.g.
  /// _NET_CURRENT_DESKTOP, _NET_WM_STATE, _NET_MOVERESIZE_WINDOW, _NET_CLOSE_WINDOW.
  void askWindowManager(WindowId window, const std::string& type, const std::vector<long>& items);

  // --- Input, as from the keyboard and the mouse ----------------------------------------------
  void moveTo(int x, int y);
  /// Moves the pointer to (x, y) and presses and releases the left button there; the server has
  /// handled both when it returns.
  void click(int x, int y);
  /// Presses (`down`) or releases the key of a keysym name such as "Alt_L", "Up" or "Return".
  void key(const std::string& keysym, bool down);
  void tap(const std::string& keysym);

  // --- Pictures -------------------------------------------------------------------------------
  /// What the screen shows in `area` (empty when the area is off the screen).
  Picture picture(const Rect& area) const;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace PellixTesting
