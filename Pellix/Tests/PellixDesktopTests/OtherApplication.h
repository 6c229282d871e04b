#pragma once
// Another application on the X server beside Pellix: a client of its own, with plain top-level
// windows that the window manager frames and gives the focus, and that record the keys typed
// into them. Xlib stays inside OtherApplication.cpp, as in XDisplay.cpp.

#include <memory>
#include <string>

#include "XDisplay.h"

namespace PellixTesting {

class OtherApplication {
 public:
  /// Connects to the display `name` (":3"); throws std::runtime_error when it cannot.
  explicit OtherApplication(const std::string& name);
  ~OtherApplication();
  OtherApplication(const OtherApplication&) = delete;
  OtherApplication& operator=(const OtherApplication&) = delete;

  /// Maps a new top-level window titled `title` at `where` (its inside), as an application opens
  /// one: a window manager frames it and, as a new window, gives it the focus.
  WindowId openWindow(const std::string& title, const Rect& where);
  /// The text of the keys typed into its windows so far.
  std::string typed();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::string typed_;
};

}  // namespace PellixTesting
