// Whether the tray menu opens again after it closed, from what is known as it closes: the
// application's state as the toolkit has it, the window the window manager has active, and
// whether the window of ours that had the focus is still on the screen.

#include <gtest/gtest.h>

#include <optional>

#include "PellixApp/MenuClosing.h"

namespace PellixApp {
namespace {

constexpr std::optional<ActiveWindow> noWindowManager = std::nullopt;
constexpr ActiveWindow none{0, false};
constexpr ActiveWindow diagnostics{0x600022, true};
constexpr ActiveWindow terminal{0x80000c, false};
constexpr ActiveWindow message{0xa00030, false};

TEST(MenuClosing, TheMenuOpensAgainOnlyWhenNoOtherApplicationTookTheFocusSinceItOpened) {
  struct Case {
    const char* name;
    MenuClosing closing;
    bool opensAgain;
  };
  const Case cases[] = {
      // Closed by the user (Escape, a click outside, a chosen item) or for the quit key: the
      // application is still the active one.
      {"closed while the application is active", {true, true, diagnostics, diagnostics, true}, false},
      {"opened while another application was active", {false, false, terminal, message, false}, false},

      // The window left the screen just before the click on the icon; the toolkit was told after
      // the menu opened. The window manager had already taken the focus from it.
      {"minimised just before the click, nothing active since", {true, false, none, none, false}, true},
      {"minimised just before the click, the terminal given the focus", {true, false, terminal, terminal, false}, true},
      {"the user went to the terminal just before the click", {true, false, terminal, terminal, true}, true},

      // The window that had the focus leaves the screen while the menu is open (minimised, or
      // left on the desktop the user leaves).
      {"the window left the screen, nothing active since", {true, false, diagnostics, none, false}, true},
      {"the window left the screen, the terminal given the focus", {true, false, diagnostics, terminal, false}, false},

      // Another application takes the focus while the menu is open; the window stays in sight.
      {"the window manager activates the terminal", {true, false, diagnostics, terminal, true}, false},
      {"another application maps a window that takes the focus", {true, false, diagnostics, message, true}, false},
      {"something takes the focus unknown to the window manager", {true, false, diagnostics, diagnostics, true}, false},
      {"the focus taken while told late of the terminal", {true, false, terminal, message, true}, false},
      {"the focus taken while told late of the terminal, the window gone", {true, false, terminal, message, false},
       false},

      // No window manager tells which window is active.
      {"no window manager, the window still in sight", {true, false, noWindowManager, noWindowManager, true}, false},
      {"no window manager, the window gone", {true, false, noWindowManager, noWindowManager, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opensAgain(c.closing), c.opensAgain);
  }
}

}  // namespace
}  // namespace PellixApp
