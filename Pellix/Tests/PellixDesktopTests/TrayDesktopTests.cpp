// The tray application on a desktop: an X server (Xvfb) with a panel that hosts a system tray
// (trayer), and Pellix started on it with its own socket and folders. Everything is done and
// seen through the X server, as a user would: the icon embedded in the panel, a click on it, the
// menu's window, its size and its pixels, keys pressed, and the dialog that opens.
//
// With PELLIX_DESKTOP_SCREENSHOTS set to a folder, the menu is also saved there as it looked on
// the display (desktop-menu.png, desktop-menu-detailed.png).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/Polling.h"
#include "TestSupport/TempDir.h"
#include "OtherApplication.h"
#include "TestSupport/ToolProcess.h"
#include "XDisplay.h"

namespace {

using namespace std::chrono_literals;
using PellixTesting::Picture;
using PellixTesting::Rect;
using PellixTesting::ToolProcess;
using PellixTesting::WindowId;

/// Polls until `condition` holds; false after a generous deadline (a hang, not a timing).
bool eventually(const std::function<bool()>& condition) {
  return PellixTesting::eventually(condition, std::chrono::seconds(60));
}

bool differs(std::uint32_t a, std::uint32_t b, int by = 48) {
  const auto channel = [](std::uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFF); };
  for (const int shift : {0, 8, 16})
    if (std::abs(channel(a, shift) - channel(b, shift)) > by) return true;
  return false;
}

/// The green of a bus in use.
bool isActiveGreen(std::uint32_t pixel) {
  const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  return g - r > 80 && g - b > 60;
}

/// What a picture of the menu shows of its layout.
struct MenuLayout {
  /// The symbols in the column where the menu draws its items' symbols: bus rows have one each;
  /// the header, the commands and the separators have none.
  int symbols = 0;
  /// Of those, the ones drawn in the green of a bus in use.
  int activeSymbols = 0;
  /// Where the separators run across the menu, from the top.
  std::vector<int> separators;

  /// The height of the bus rows: from the separator under the header to the one under the rows.
  int busRowsHeight() const { return separators.size() >= 2 ? separators[1] - separators[0] : -1; }
};

/// Symbols are runs of rows, at least half a symbol tall, with pixels unlike the item's
/// background at the menu's left edge; separators are rows whose pixels all differ from it.
MenuLayout layoutOf(const Picture& menu) {
  constexpr int symbolLeft = 5, symbolRight = 24, edge = 2, minimumHeight = 8, allowedGap = 2, inset = 8;
  MenuLayout layout;
  if (menu.width <= symbolRight || menu.width <= 2 * inset) return layout;
  int run = 0, gap = 0;
  bool green = false;
  const auto endRun = [&] {
    if (run >= minimumHeight) {
      ++layout.symbols;
      if (green) ++layout.activeSymbols;
    }
    run = gap = 0;
    green = false;
  };
  for (int y = 0; y < menu.height; ++y) {
    const std::uint32_t background = menu.at(edge, y);
    bool ink = false;
    for (int x = symbolLeft; x < symbolRight; ++x) {
      if (!differs(menu.at(x, y), background)) continue;
      ink = true;
      green = green || isActiveGreen(menu.at(x, y));
    }
    if (ink) {
      run += gap + 1;
      gap = 0;
    } else if (run > 0 && ++gap > allowedGap) {
      endRun();
    }
    bool across = true;
    for (int x = inset; x < menu.width - inset && across; ++x) across = differs(menu.at(x, y), background, 32);
    if (across) layout.separators.push_back(y);
  }
  endRun();
  return layout;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

/// Whether anything is drawn in the window's area, beyond the colour of its top-left corner.
bool painted(const Picture& picture) {
  return picture.width > 0 && std::any_of(picture.pixels.begin(), picture.pixels.end(),
                                          [&](std::uint32_t pixel) { return differs(pixel, picture.pixels.front()); });
}

/// The contrast ratio of two 0xRRGGBB colours, from their relative luminances (1 to 21).
double contrastRatio(std::uint32_t a, std::uint32_t b) {
  const auto luminance = [](std::uint32_t pixel) {
    const auto channel = [](std::uint32_t value) {
      const double c = static_cast<double>(value & 0xFF) / 255.0;
      return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(pixel >> 16) + 0.7152 * channel(pixel >> 8) + 0.0722 * channel(pixel);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool intersects(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool contains(const Rect& outer, const Rect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::string text(const Rect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

/// An X server with a system tray, and Pellix on it.
class TrayDesktop : public ::testing::Test {
 public:
  /// The screen, and the panel's options beyond its place (its colour).
  std::string screenSize_ = "1024x768";
  /// The screen edge the panel is on.
  std::string panelEdge_ = "top";
  std::vector<std::string> panelOptions_;
  /// A window manager to run (its path), or none: a bare X server.
  std::string windowManager_;
  /// What the tray announces as its icons' colours (_NET_SYSTEM_TRAY_COLORS), when set.
  std::vector<unsigned long> trayColors_;

  void SetUp() override {
    for (const char* folder : {"config", "data", "cache", "runtime"})
      std::filesystem::create_directories(dir_ / folder);
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);

    // -displayfd: the server takes the first free display and writes its number once it accepts
    // clients, so that tests running side by side each get their own.
    xServer_ = std::make_unique<ToolProcess>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", screenSize_ + "x24"},
        PellixTesting::Environment{}, "Xvfb");
    ASSERT_TRUE(xServer_->waitForOut("\n", 60s))
        << "Xvfb did not start (scripts/install-deps installs it): " << xServer_->err();
    display_ = ":" + xServer_->out().substr(0, xServer_->out().find('\n'));
    x_ = std::make_unique<PellixTesting::XDisplay>(display_);

    if (!windowManager_.empty()) {
      auto env = environment();
      env["DISPLAY"] = display_;
      windowManagerProcess_ = std::make_unique<ToolProcess>(windowManager_, windowManagerOptions(), env, "window manager");
      ASSERT_TRUE(eventually([&] { return x_->selectionOwned("WM_S0") || windowManagerProcess_->exited(); }))
          << windowManagerProcess_->err();
      ASSERT_FALSE(windowManagerProcess_->exited())
          << windowManager_ << " did not start (scripts/install-deps installs it): " << windowManagerProcess_->err();
    }

    std::vector<std::string> panel{"--edge", panelEdge_, "--align", "right"};
    panel.insert(panel.end(), panelOptions_.begin(), panelOptions_.end());
    tray_ = std::make_unique<ToolProcess>("/usr/bin/trayer", panel, PellixTesting::Environment{{"DISPLAY", display_}},
                                          "trayer");
    ASSERT_TRUE(eventually([&] { return x_->selectionOwned("_NET_SYSTEM_TRAY_S0") || tray_->exited(); }))
        << tray_->err();
    ASSERT_FALSE(tray_->exited()) << "trayer did not start (scripts/install-deps installs it): " << tray_->err();
    // The panel on the screen before the icon docks in it. Started just after openbox, trayer's
    // panel is now and then never mapped (its request is lost while openbox starts up); asked
    // again, openbox maps it.
    int looks = 0;
    ASSERT_TRUE(eventually([&] {
      if (this->panel().has_value() || tray_->exited()) return true;
      if (++looks % 500 == 0)
        for (const WindowId window : x_->descendants(x_->root())) {
          const auto types = x_->windowTypes(window);
          if (x_->windowClass(window) == std::pair<std::string, std::string>{"panel", "trayer"} &&
              std::find(types.begin(), types.end(), "_NET_WM_WINDOW_TYPE_DOCK") != types.end())
            x_->map(window);
        }
      return false;
    })) << "the panel is not on the screen\n"
        << tray_->err();
    if (!trayColors_.empty()) x_->setCardinals(*x_->selectionOwner("_NET_SYSTEM_TRAY_S0"), "_NET_SYSTEM_TRAY_COLORS", trayColors_);

    // The menu opens once the application's service has its first report of the broker's buses:
    // a menu opened before it is rebuilt under the user's hands when it comes.
    const std::string outline = dir_ / "menu.txt";
    app_ = std::make_unique<ToolProcess>(PELLIX_APP_PATH, std::vector<std::string>{"--menu-outline=" + outline},
                                         appEnvironment(), "Pellix");
    ASSERT_TRUE(eventually([&] { return readFile(outline).find("\nvcan0|") != std::string::npos || app_->exited(); }))
        << app_->err();
    ASSERT_FALSE(app_->exited()) << app_->err();
  }

  void TearDown() override {
    if (app_) {
      // The system's quit: no question, even with a menu or a dialog open.
      app_->kill(SIGTERM);
      EXPECT_EQ(app_->wait(60s), 0) << app_->err();
    }
    // Off the display before the server goes: Xlib ends the process when its server vanishes.
    x_.reset();
    for (auto* process : {tray_.get(), windowManagerProcess_.get(), xServer_.get()}) {
      if (!process) continue;
      process->kill(SIGTERM);
      process->wait(60s);
    }
  }

  /// Openbox with its own settings otherwise, but windows minimised at once (while it animates a
  /// window's way to the panel, a press on the icon may never reach it), and two desktops.
  std::vector<std::string> windowManagerOptions() const {
    const std::string config = dir_ / "openbox-rc.xml";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                             "<theme><animateIconify>no</animateIconify></theme>"
                             "<desktops><number>2</number></desktops></openbox_config>\n";
    return {"--sm-disable", "--config-file", config};
  }

  std::string socket() const { return dir_ / "pellix.sock"; }

  PellixTesting::Environment environment() const {
    return {{"PELLIX_SOCKET", socket()},          {"HOME", dir_.path()},
            {"XDG_CONFIG_HOME", dir_ / "config"}, {"XDG_DATA_HOME", dir_ / "data"},
            {"XDG_CACHE_HOME", dir_ / "cache"},   {"XDG_RUNTIME_DIR", dir_ / "runtime"}};
  }

  PellixTesting::Environment appEnvironment() const {
    auto env = environment();
    env["DISPLAY"] = display_;
    env["QT_QPA_PLATFORM"] = "xcb";
    // No session bus: the icon goes to the panel's system tray, not to a notifier service.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-session-bus");
    return env;
  }

  /// Runs pellixctl to its end and gives its standard output.
  std::string pellixctl(const std::vector<std::string>& args) const {
    ToolProcess tool(PELLIXCTL_PATH, args, environment());
    EXPECT_EQ(tool.wait(60s), 0) << tool.err();
    return tool.out();
  }

  bool isApps(WindowId window) const { return x_->processId(window) == static_cast<long>(app_->pid()); }

  /// The application's window embedded in the panel, once it is shown (and, with `drawn`, drawn
  /// in colours unlike the panel's).
  std::optional<WindowId> trayIcon(bool drawn = true) const {
    for (const WindowId panel : x_->descendants(x_->root())) {
      if (x_->windowClass(panel) != std::pair<std::string, std::string>{"panel", "trayer"}) continue;
      for (const WindowId window : x_->descendants(panel)) {
        const auto rect = x_->viewableRect(window);
        if (rect && rect->width > 0 && isApps(window) && (!drawn || painted(x_->picture(*rect)))) return window;
      }
    }
    return std::nullopt;
  }

  /// The panel's window (the toolkit's unmapped leader window has the panel's class too).
  std::optional<Rect> panel() const {
    for (const WindowId window : x_->descendants(x_->root()))
      if (x_->windowClass(window) == std::pair<std::string, std::string>{"panel", "trayer"})
        if (const auto rect = rectOf(window)) return rect;
    return std::nullopt;
  }

  /// The application's open menus, the bottom one first (a submenu is above its menu). The tray
  /// icon's window (`icon`) is not one, though it is a top-level one for a moment while it docks
  /// in the panel again.
  std::vector<WindowId> openMenus(std::optional<WindowId> icon = std::nullopt) const {
    std::vector<WindowId> menus;
    for (const WindowId window : x_->topLevels()) {
      if (!x_->viewableRect(window) || !x_->overridesRedirect(window) || !isApps(window)) continue;
      if (window == icon) continue;
      const auto types = x_->windowTypes(window);
      if (std::find(types.begin(), types.end(), "_NET_WM_WINDOW_TYPE_TOOLTIP") == types.end()) menus.push_back(window);
    }
    return menus;
  }

  /// The application's window of that title that is on the screen (under a window manager, inside
  /// its frame).
  std::optional<WindowId> appWindow(const std::string& title) const {
    for (const WindowId window : x_->descendants(x_->root()))
      if (isApps(window) && rectOf(window) && x_->title(window) == title) return window;
    return std::nullopt;
  }

  /// The application's windows on the screen, for failure messages.
  std::string screenState() const {
    std::string text = "windows of Pellix, bottom to top:";
    for (const WindowId window : x_->descendants(x_->root())) {
      if (!isApps(window)) continue;
      const auto rect = x_->viewableRect(window);
      text += "\n  " + std::to_string(window) + " \"" + x_->title(window) + "\" ";
      text += rect ? std::to_string(rect->width) + "x" + std::to_string(rect->height) + "+" + std::to_string(rect->x) +
                         "+" + std::to_string(rect->y)
                   : std::string("unmapped");
      if (x_->overridesRedirect(window)) text += " override-redirect";
      for (const auto& type : x_->windowTypes(window)) text += " " + type;
    }
    return text + "\nPellix said: " + app_->err();
  }

  std::optional<Rect> rectOf(WindowId window) const { return x_->viewableRect(window); }

  /// What an open menu shows: where it is and how many symbols it draws.
  struct MenuView {
    Rect rect;
    MenuLayout layout;
  };
  /// The menu as drawn, when it is mapped and kept its place and size while it was looked at (a
  /// menu that is being rebuilt passes through several sizes).
  std::optional<MenuView> look(WindowId menu) const {
    const auto before = x_->viewableRect(menu);
    if (!before) return std::nullopt;
    const auto picture = x_->picture(*before);
    if (x_->viewableRect(menu) != before) return std::nullopt;
    return MenuView{*before, layoutOf(picture)};
  }
  /// For failure messages: the last view of the menu.
  static std::string describe(const std::optional<MenuView>& view) {
    if (!view) return "the menu is not on the screen";
    return "the menu is " + std::to_string(view->rect.width) + "x" + std::to_string(view->rect.height) + " with " +
           std::to_string(view->layout.symbols) + " symbols (" + std::to_string(view->layout.activeSymbols) +
           " green) and bus rows " + std::to_string(view->layout.busRowsHeight()) + " high";
  }

  /// Polls until the menu, looked at whole, shows what is `wanted`; the last look stays in
  /// `lastView_`.
  ::testing::AssertionResult menuShows(WindowId menu, const std::function<bool(const MenuView&)>& wanted) {
    std::optional<MenuView> view;
    const bool seen = eventually([&] { return (view = look(menu)) && wanted(*view); });
    if (view) lastView_ = *view;
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(view) << "\n" << screenState();
  }

  /// Clicks the tray icon and gives the menu that opens, once it shows its bus (vcan0); the
  /// pointer then leaves it, so that no row is highlighted under it.
  WindowId openMenuFromTheIcon() {
    std::optional<WindowId> icon;
    EXPECT_TRUE(eventually([&] { return (icon = trayIcon()).has_value(); })) << "no icon in the panel\n"
                                                                             << screenState();
    if (!icon) return 0;
    const auto at = *x_->viewableRect(*icon);
    // Clicked again when no menu came: a window manager may hold the pointer for a moment (a
    // window being minimised), and the press then never reaches the icon.
    for (int attempt = 0; attempt < 2 && openMenus(icon).size() != 1; ++attempt) {
      x_->click(at.x + at.width / 2, at.y + at.height / 2);
      eventually([&] { return openMenus(icon).size() == 1; });
    }
    // Looked at once: the menu may close between two looks.
    const auto menus = openMenus(icon);
    EXPECT_EQ(menus.size(), 1u) << "no menu opened\n" << screenState();
    if (menus.size() != 1) return 0;
    const WindowId menu = menus.front();
    x_->moveTo(0, x_->screen().height - 1);
    EXPECT_TRUE(menuShows(menu, [](const MenuView& view) { return view.layout.symbols == 1; }));
    return menu;
  }

  /// Chooses Add > "Remote Bus…" by keys from the menu opened at the icon, and gives the dialog
  /// once it is drawn and the menu has closed.
  std::optional<WindowId> openAddRemoteBusDialog() {
    openMenuFromTheIcon();
    if (HasFailure()) return std::nullopt;
    // From the bottom: "Quit Pellix", then "Add" ("Check for Updates…" is disabled), whose
    // submenu opens on its first item, "Virtual Bus"; the next is "Remote Bus…".
    x_->tap("Up");
    x_->tap("Up");
    x_->tap("Right");
    EXPECT_TRUE(eventually([&] { return openMenus().size() == 2; })) << "no submenu opened\n" << screenState();
    x_->tap("Down");
    x_->tap("Return");
    std::optional<WindowId> dialog;
    EXPECT_TRUE(eventually([&] {
      dialog = appWindow("Add Remote Bus");
      return dialog && openMenus().empty() && painted(x_->picture(*rectOf(*dialog)));
    })) << "no dialog, or the menu stayed open under it\n"
        << screenState();
    return dialog;
  }

  /// A name another bus already has is refused in the dialog itself, as a port out of range is:
  /// the reason shows under the Name field, the dialog stays with what was typed and nothing
  /// reaches the broker; a free name then adds the bus.
  void expectATakenNameKeepsTheDialogOpen(const std::string& pictureName);

  /// Saves part of the screen under `name`, when pictures are asked for, once it shows the same
  /// twice in a row (windows that moved are drawn again a moment later), `scale` times enlarged.
  void saveArea(const Rect& area, const std::string& name, int scale = 1) const {
    const char* folder = ::getenv("PELLIX_DESKTOP_SCREENSHOTS");
    if (!folder || !*folder) return;
    std::filesystem::create_directories(folder);
    const auto path = std::filesystem::path(folder) / name;
    Picture picture = x_->picture(area);
    EXPECT_TRUE(eventually([&] {
      Picture again = x_->picture(area);
      std::swap(again, picture);
      return again.pixels == picture.pixels;
    }));
    EXPECT_TRUE(picture.savePng(path, scale)) << path;
  }

  /// Saves the top right of the screen, the panel and the open menu, when pictures are asked for.
  void savePicture(WindowId menu, const std::string& name) const {
    const char* folder = ::getenv("PELLIX_DESKTOP_SCREENSHOTS");
    const auto rect = x_->viewableRect(menu);
    if (!folder || !*folder || !rect) return;
    const auto screen = x_->screen();
    const int left = std::max(0, rect->x - 24);
    const int bottom = std::min(screen.height, rect->y + rect->height + 24);
    std::filesystem::create_directories(folder);
    const auto path = std::filesystem::path(folder) / name;
    EXPECT_TRUE(x_->picture({left, 0, screen.width - left, bottom}).savePng(path)) << path;
  }

  PellixTesting::TempDir dir_;
  std::string display_;
  std::unique_ptr<ToolProcess> xServer_;
  std::unique_ptr<PellixTesting::XDisplay> x_;
  std::unique_ptr<ToolProcess> windowManagerProcess_;
  std::unique_ptr<ToolProcess> tray_;
  std::unique_ptr<ToolProcess> app_;
  MenuView lastView_;
};

TEST_F(TrayDesktop, TheIconOpensTheMenuWithARowPerBusAndAltShowsDetailWithTheMenuOpen) {
  const WindowId menu = openMenuFromTheIcon();
  ASSERT_FALSE(HasFailure());

  // A bus added while the menu is open gets its row in it.
  pellixctl({"vbus", "add", "bench"});
  ASSERT_TRUE(menuShows(menu, [](const MenuView& view) { return view.layout.symbols == 2; }));
  const int plainRows = lastView_.layout.busRowsHeight();
  ASSERT_GT(plainRows, 0) << describe(lastView_);
  savePicture(menu, "desktop-menu.png");

  // A program on vcan0: its row turns green with the service's next report, and the detailed
  // row names the program on a line of its own.
  ToolProcess dump(PELLIXCTL_PATH, {"dump", "vcan0"}, environment());
  const auto plain = [&](const MenuView& view) {
    return view.layout.symbols == 2 && view.layout.busRowsHeight() == plainRows;
  };
  EXPECT_TRUE(menuShows(menu, [&](const MenuView& view) { return plain(view) && view.layout.activeSymbols == 1; }))
      << "plain, the bus rows were " << plainRows << " high";

  x_->key("Alt_L", true);
  ASSERT_TRUE(menuShows(
      menu, [&](const MenuView& view) { return view.layout.symbols == 2 && view.layout.busRowsHeight() > plainRows; }))
      << "with Alt down; plain, the bus rows were " << plainRows << " high";
  savePicture(menu, "desktop-menu-detailed.png");

  x_->key("Alt_L", false);
  EXPECT_TRUE(menuShows(menu, plain)) << "with Alt up; plain, the bus rows were " << plainRows << " high";
  EXPECT_EQ(openMenus(), std::vector<WindowId>{menu}) << screenState();

  dump.kill(SIGTERM);
  dump.wait(60s);
}

TEST_F(TrayDesktop, AddRemoteBusFromTheMenuOpensItsDialog) {
  const auto dialog = openAddRemoteBusDialog();
  ASSERT_TRUE(dialog);
  const auto types = x_->windowTypes(*dialog);
  EXPECT_NE(std::find(types.begin(), types.end(), "_NET_WM_WINDOW_TYPE_DIALOG"), types.end());
}

/// How many pixels are clearly red (a refusal's reason), in the light or the dark palette.
int redPixels(const Picture& picture) {
  return static_cast<int>(std::count_if(picture.pixels.begin(), picture.pixels.end(), [](std::uint32_t pixel) {
    const int r = static_cast<int>((pixel >> 16) & 0xFF), g = static_cast<int>((pixel >> 8) & 0xFF),
              b = static_cast<int>(pixel & 0xFF);
    return r >= 0x90 && r - std::max(g, b) >= 0x50;
  }));
}

void TrayDesktop::expectATakenNameKeepsTheDialogOpen(const std::string& pictureName) {
  const auto dialog = openAddRemoteBusDialog();
  ASSERT_TRUE(dialog);
  const Rect opened = *rectOf(*dialog);
  EXPECT_EQ(redPixels(x_->picture(opened)), 0);

  const auto type = [&](const std::string& text) {
    for (const char c : text) x_->tap(c == '.' ? std::string("period") : std::string(1, c));
  };
  // The host field has the keyboard; the name field comes before it.
  x_->moveTo(opened.x + opened.width / 2, opened.y + opened.height / 2);
  type("10.0.0.5");
  x_->key("Shift_L", true);
  x_->tap("Tab");
  x_->key("Shift_L", false);
  type("vcan0");
  x_->tap("Return");

  std::optional<Rect> refused;
  EXPECT_TRUE(eventually([&] {
    refused = rectOf(*dialog);
    return refused && redPixels(x_->picture(*refused)) >= 20;
  })) << "no reason shown\n" << screenState();
  ASSERT_TRUE(refused) << "the dialog closed\n" << screenState();
  EXPECT_EQ(x_->title(*dialog), "Add Remote Bus");
  saveArea(*refused, pictureName);
  EXPECT_EQ(pellixctl({"rbus", "ls"}).find("10.0.0.5"), std::string::npos) << "a refused name reached the broker";

  // The name field keeps the keyboard: a free name in place of the typed one adds the bus.
  x_->key("Control_L", true);
  x_->tap("a");
  x_->key("Control_L", false);
  type("bench");
  x_->tap("Return");
  EXPECT_TRUE(eventually([&] { return !rectOf(*dialog); })) << "the dialog stayed\n" << screenState();
  EXPECT_TRUE(eventually([&] {
    const std::string list = pellixctl({"rbus", "ls"});
    return list.find("bench") != std::string::npos && list.find("10.0.0.5") != std::string::npos;
  }));
}

TEST_F(TrayDesktop, ATakenNameKeepsTheRemoteBusDialogOpenWithItsReason) {
  expectATakenNameKeepsTheDialogOpen("desktop-remote-bus-dialog-taken-name.png");
}

/// The panel in a dark colour, as many desktops' top bars are, whatever the applications' theme.
class DarkPanelDesktop : public TrayDesktop {
 protected:
  DarkPanelDesktop() { panelOptions_ = {"--transparent", "true", "--alpha", "0", "--tint", "0x202020"}; }
};

/// The healthy icon stands out from the panel, light or dark: enough of its pixels are at 3:1
/// or more against the panel's colour. Saves the panel's end with the icon as `picture`.
void expectTheIconReads(TrayDesktop& desktop, const std::string& picture) {
  std::optional<WindowId> icon;
  ASSERT_TRUE(eventually([&] { return (icon = desktop.trayIcon(false)).has_value(); })) << desktop.screenState();
  const auto at = desktop.rectOf(*icon);
  const auto bar = desktop.panel();
  ASSERT_TRUE(at && bar);
  const std::uint32_t background = desktop.x_->picture({bar->x + 2, bar->y + bar->height / 2, 1, 1}).at(0, 0);
  int readable = 0;
  double best = 1;
  const bool reads = eventually([&] {
    readable = 0;
    best = 1;
    for (const auto pixel : desktop.x_->picture(*at).pixels) {
      best = std::max(best, contrastRatio(pixel, background));
      if (contrastRatio(pixel, background) >= 3.0) ++readable;
    }
    return readable >= 20;
  });
  EXPECT_TRUE(reads) << readable << " pixels of the " << text(*at) << " icon at 3:1 against the panel's " << std::hex
                     << background << std::dec << "; the best is " << best << ":1";
  desktop.saveArea({at->x - 48, bar->y, at->width + 48, bar->height}, picture, 4);
}

TEST_F(TrayDesktop, TheHealthyIconReadsOnALightPanel) { expectTheIconReads(*this, "desktop-icon-light-panel.png"); }

TEST_F(DarkPanelDesktop, TheHealthyIconReadsOnADarkPanel) { expectTheIconReads(*this, "desktop-icon-dark-panel.png"); }

/// A dark panel whose tray announces a light blue for its icons' symbols.
class AnnouncedColorsDesktop : public DarkPanelDesktop {
 protected:
  AnnouncedColorsDesktop() {
    // Foreground, error, warning, success: red, green and blue of 16 bits each.
    trayColors_ = {0x6000, 0xB000, 0xFFFF, 0xFFFF, 0, 0, 0xFFFF, 0x9500, 0, 0, 0xC000, 0};
  }
};

// Where the tray tells its icons' colour, the healthy icon is drawn in it (and needs no halo).
TEST_F(AnnouncedColorsDesktop, TheHealthyIconTakesTheColourTheTrayAnnounces) {
  expectTheIconReads(*this, "desktop-icon-announced-colour.png");
  const auto icon = rectOf(*trayIcon(false));
  ASSERT_TRUE(icon);
  int announced = 0, white = 0;
  for (const auto pixel : x_->picture(*icon).pixels) {
    if (!differs(pixel, 0x60B0FF, 24)) ++announced;
    if (!differs(pixel, 0xFFFFFF, 24)) ++white;
  }
  EXPECT_GE(announced, 20) << "pixels of the announced colour";
  EXPECT_EQ(white, 0) << "pixels of a halo";
}

/// A netbook's screen: 1024x600.
class ShortScreenDesktop : public TrayDesktop {
 protected:
  ShortScreenDesktop() { screenSize_ = "1024x600"; }

  /// How many times Down goes from a submenu's first item to the item `item` of the bus `bus`,
  /// from the menu's outline.
  int stepsTo(const std::string& bus, const std::string& item) const {
    std::istringstream outline(readFile(dir_ / "menu.txt"));
    std::string line;
    bool inside = false;
    int steps = 0;
    while (std::getline(outline, line)) {
      if (!inside) {
        inside = line.rfind(bus + "|", 0) == 0;
        continue;
      }
      if (line.rfind("  ", 0) != 0) break;
      if (line == "  " + item) return steps;
      if (line != "  ---") ++steps;
    }
    return -1;
  }

  /// Chooses "Diagnostics…" in the bus's submenu by keys, from the open menu.
  void chooseDiagnosticsInTheOpenMenu(const std::string& bus) {
    const int steps = stepsTo(bus, "Diagnostics…");
    ASSERT_GE(steps, 0) << readFile(dir_ / "menu.txt");
    x_->tap("Down");
    x_->tap("Right");
    ASSERT_TRUE(eventually([&] { return openMenus().size() == 2; })) << "no submenu opened\n" << screenState();
    for (int i = 0; i < steps; ++i) x_->tap("Down");
    x_->tap("Return");
  }

  /// Chooses "Diagnostics…" in the bus's submenu by keys, from the menu opened at the icon.
  void chooseDiagnostics(const std::string& bus) {
    openMenuFromTheIcon();
    ASSERT_FALSE(HasFailure());
    chooseDiagnosticsInTheOpenMenu(bus);
  }

  /// The diagnostics window of vcan0 once it is on the screen and drawn.
  std::optional<WindowId> diagnosticsWindow() const {
    std::optional<WindowId> window;
    eventually([&] {
      window = appWindow("vcan0 Diagnostics");
      // Looked at again: a window manager may unmap it for a moment as it frames it.
      const auto rect = window ? rectOf(*window) : std::nullopt;
      return rect && painted(x_->picture(*rect));
    });
    return window;
  }
};

// The menu opens against the icon, below the panel, without covering the icon; a diagnostics
// window opened from it on this short screen is wholly on the screen.
TEST_F(ShortScreenDesktop, TheMenuOpensUnderTheIconAndADiagnosticsWindowFitsTheScreen) {
  const WindowId menu = openMenuFromTheIcon();
  ASSERT_FALSE(HasFailure());
  const auto icon = rectOf(*trayIcon());
  const auto at = rectOf(menu);
  ASSERT_TRUE(icon && at);
  EXPECT_FALSE(intersects(*at, *icon)) << "the menu " << text(*at) << " covers the icon " << text(*icon);
  EXPECT_GE(at->y, icon->y + icon->height) << "the menu " << text(*at) << " opens under the icon " << text(*icon);
  EXPECT_LE(at->y, icon->y + icon->height + 8) << "against it";
  EXPECT_TRUE(contains(x_->screen(), *at)) << text(*at);
  savePicture(menu, "desktop-menu-short-screen.png");

  chooseDiagnosticsInTheOpenMenu("vcan0");
  ASSERT_FALSE(HasFailure());
  const auto window = diagnosticsWindow();
  ASSERT_TRUE(window) << screenState();
  const auto frame = rectOf(*window);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(contains(x_->screen(), *frame)) << "the window " << text(*frame) << " leaves the 1024x600 screen";
  saveArea(x_->screen(), "desktop-diagnostics-short-screen.png");
}

// The quit item's key quits while the menu is open (no program uses a bus, so without asking).
TEST_F(ShortScreenDesktop, CtrlQQuitsWhileTheMenuIsOpen) {
  openMenuFromTheIcon();
  ASSERT_FALSE(HasFailure());
  x_->key("Control_L", true);
  x_->tap("q");
  x_->key("Control_L", false);
  EXPECT_TRUE(eventually([&] { return app_->exited(); })) << "Pellix is still running\n" << screenState();
}

// Alt with a bus's submenu open: the menu widens leftwards for the detailed rows, and the submenu
// moves with it, so that it never covers its own row; both stay open.
TEST_F(ShortScreenDesktop, AltWithASubmenuOpenKeepsTheSubmenuBesideTheMenu) {
  const WindowId menu = openMenuFromTheIcon();
  ASSERT_FALSE(HasFailure());
  const auto plain = rectOf(menu);
  ASSERT_TRUE(plain);
  const std::size_t plainSeparators = lastView_.layout.separators.size();
  x_->tap("Down");
  x_->tap("Right");
  ASSERT_TRUE(eventually([&] { return openMenus().size() == 2; })) << "no submenu opened\n" << screenState();
  const WindowId submenu = openMenus().back();

  x_->key("Alt_L", true);
  std::optional<Rect> wide, beside;
  EXPECT_TRUE(eventually([&] {
    wide = rectOf(menu);
    beside = rectOf(submenu);
    return wide && beside && wide->width > plain->width && !intersects(*wide, *beside);
  })) << "the menu " << (wide ? text(*wide) : "gone") << ", its submenu " << (beside ? text(*beside) : "gone") << "\n"
      << screenState();
  // Drawn again at its new size: its separators run across it whole, as they did before.
  EXPECT_TRUE(menuShows(menu, [&](const MenuView& view) {
    return view.layout.symbols == 1 && view.layout.separators.size() == plainSeparators;
  })) << "plain, the menu had " << plainSeparators << " separators";
  if (wide && beside) saveArea({0, 0, x_->screen().width, wide->y + wide->height + 24}, "desktop-submenu-detailed.png");
  x_->key("Alt_L", false);
  EXPECT_TRUE(eventually([&] {
    const auto now = rectOf(menu);
    const auto sub = rectOf(submenu);
    return now && sub && now->width == plain->width && !intersects(*now, *sub);
  })) << screenState();
  EXPECT_EQ(openMenus().size(), 2u) << screenState();
}

/// The netbook's screen under a window manager (openbox), with a dark panel at the bottom: the
/// windows get frames with title bars, and can be minimised.
class WindowManagerDesktop : public ShortScreenDesktop {
 protected:
  WindowManagerDesktop() {
    windowManager_ = "/usr/bin/openbox";
    panelEdge_ = "bottom";
    // The panel keeps its room at the screen's edge (trayer says so only when asked, although
    // its help gives it as the default).
    panelOptions_ = {"--SetPartialStrut", "true", "--transparent", "true", "--alpha", "0", "--tint", "0x202020"};
  }

  /// The window's frame, from where its client area is and the frame's margins the window
  /// manager gives (_NET_FRAME_EXTENTS); nothing before it has them.
  std::optional<Rect> frameOf(WindowId window) const {
    const auto client = rectOf(window);
    const auto extents = x_->cardinals(window, "_NET_FRAME_EXTENTS");
    if (!client || extents.size() != 4) return std::nullopt;
    const int left = static_cast<int>(extents[0]), right = static_cast<int>(extents[1]);
    const int top = static_cast<int>(extents[2]), bottom = static_cast<int>(extents[3]);
    return Rect{client->x - left, client->y - top, client->width + left + right, client->height + top + bottom};
  }

  /// The screen less the panel, as the window manager tells it (_NET_WORKAREA), once it keeps
  /// the panel's room; nothing when it never does.
  std::optional<Rect> workArea() const {
    std::optional<Rect> room;
    const bool kept = eventually([&] {
      const auto area = x_->cardinals(x_->root(), "_NET_WORKAREA");
      if (area.size() < 4) return false;
      room = Rect{static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
                  static_cast<int>(area[3])};
      return room->height < x_->screen().height;
    });
    return kept ? room : std::nullopt;
  }

  /// Waits for the application's next poll, told by the menu's outline it writes after each: by
  /// then it has handled what the X server told it before.
  bool nextPoll() const {
    const auto outline = dir_ / "menu.txt";
    const auto before = std::filesystem::last_write_time(outline);
    return eventually([&] { return std::filesystem::last_write_time(outline) != before; });
  }

  /// Waits until the application has handled what followed from the last step: two of its polls,
  /// the first of which may have been under way already. A window of its own that had the focus
  /// and left the screen makes it inactive only a moment after the focus went (the toolkit waits
  /// for the focus to come back first).
  bool settled() const { return nextPoll() && nextPoll(); }

  /// Watches the application's open menus (but the icon's window) until it has handled three more
  /// of its polls (two seconds at least): true when they were `expected` at every look.
  ::testing::AssertionResult menusUntilSettled(std::optional<WindowId> icon,
                                               const std::vector<WindowId>& expected) const {
    const auto outline = dir_ / "menu.txt";
    auto last = std::filesystem::last_write_time(outline);
    int polls = 0;
    std::vector<WindowId> open;
    const bool watched = eventually([&] {
      open = openMenus(icon);
      if (const auto written = std::filesystem::last_write_time(outline); written != last) {
        last = written;
        ++polls;
      }
      return open != expected || polls >= 3;
    });
    if (!watched) return ::testing::AssertionFailure() << "no poll came";
    if (open != expected)
      return ::testing::AssertionFailure() << open.size() << " menus open after " << polls << " polls, not "
                                           << expected.size() << "\n"
                                           << screenState();
    return ::testing::AssertionSuccess();
  }

  /// Opens the first bus's submenu by keys, from the open menu.
  bool openTheFirstBussSubmenu() {
    x_->tap("Down");
    x_->tap("Right");
    return eventually([&] { return openMenus().size() == 2; });
  }

  /// While the menu is open (`withSubmenu`: and its first bus's submenu), another application
  /// takes the focus (`takeFocus`, given that application and its first window, which `before`
  /// prepares): the menu closes and stays closed, and the keys the user types then reach that
  /// application, in the window `focused` names.
  void expectAnotherApplicationKeepsTheFocus(
      bool withSubmenu, const std::function<void(PellixTesting::OtherApplication&, WindowId)>& takeFocus,
      const std::function<WindowId(WindowId)>& focused, const std::function<void(WindowId)>& before = {});

  /// Whether the window manager has the window as its active one.
  bool isActive(WindowId window) const {
    const auto active = x_->cardinals(x_->root(), "_NET_ACTIVE_WINDOW");
    return !active.empty() && static_cast<WindowId>(active.front()) == window;
  }

  /// _NET_WM_DESKTOP of a window on every desktop.
  static constexpr long everyDesktop = 0xFFFFFFFF;

  /// The desktop a window is on (_NET_WM_DESKTOP), or the one the user is on for the root
  /// window (_NET_CURRENT_DESKTOP); `everyDesktop` for a window on every desktop, -1 before the
  /// window manager tells.
  long desktopOf(WindowId window) const {
    const auto desktop = x_->cardinals(window, window == x_->root() ? "_NET_CURRENT_DESKTOP" : "_NET_WM_DESKTOP");
    // Xlib hands 32-bit items over as longs, sign-extended.
    return desktop.empty() ? -1 : static_cast<long>(static_cast<std::uint32_t>(desktop.front()));
  }

  /// Takes the user to another desktop, as a pager does, once the application has handled it;
  /// false when the window manager did not.
  bool goToDesktop(long desktop) {
    x_->askWindowManager(x_->root(), "_NET_CURRENT_DESKTOP", {desktop, 0});
    return eventually([&] { return desktopOf(x_->root()) == desktop; }) && settled();
  }

  /// Minimises the window, as its title bar's button does, once the application has handled it;
  /// false when the window manager did not.
  bool minimise(WindowId window) {
    x_->iconify(window);
    return eventually([&] { return x_->wmState(window) == 3 && !rectOf(window); }) && settled();
  }

  bool isHidden(WindowId window) const {
    const auto states = x_->atoms(window, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), "_NET_WM_STATE_HIDDEN") != states.end();
  }

  /// Whether the window is on the screen, neither minimised nor hidden, and the active one.
  bool inSightAndActive(WindowId window) const {
    return rectOf(window) && x_->wmState(window) == 1 && !isHidden(window) && isActive(window);
  }

  /// Where the window is, for failure messages.
  std::string whereIs(WindowId window) const {
    const long desktop = desktopOf(window);
    return "the window is on " +
           (desktop == everyDesktop ? std::string("every desktop") : "desktop " + std::to_string(desktop)) +
           ", the user on desktop " + std::to_string(desktopOf(x_->root())) + "; WM_STATE " +
           std::to_string(x_->wmState(window).value_or(-1)) + (isHidden(window) ? ", hidden" : "") +
           (isActive(window) ? ", active" : ", not active") + "\n" + screenState();
  }

  /// Opens vcan0's diagnostics window from the menu: shown on the user's desktop, the first one,
  /// and active.
  std::optional<WindowId> openDiagnosticsWindow() {
    chooseDiagnostics("vcan0");
    if (HasFailure()) return std::nullopt;
    const auto window = diagnosticsWindow();
    EXPECT_TRUE(window) << screenState();
    if (!window) return std::nullopt;
    EXPECT_TRUE(eventually([&] { return desktopOf(*window) == 0 && inSightAndActive(*window); })) << whereIs(*window);
    return window;
  }

  /// Whether the window manager shows the window maximised both ways.
  bool isMaximised(WindowId window) const {
    const auto states = x_->atoms(window, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), "_NET_WM_STATE_MAXIMIZED_VERT") != states.end() &&
           std::find(states.begin(), states.end(), "_NET_WM_STATE_MAXIMIZED_HORZ") != states.end();
  }

  /// Maximises the window or makes it normal again, as its title bar's button does.
  void maximise(WindowId window, bool on) {
    constexpr long remove = 0, add = 1, fromAPager = 2;
    x_->askWindowManager(window, "_NET_WM_STATE",
                         {on ? add : remove, x_->atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                          x_->atom("_NET_WM_STATE_MAXIMIZED_HORZ"), fromAPager});
  }
};

// The whole frame, title bar and buttons included, is within the screen and clear of the panel,
// once the window manager has framed the window.
TEST_F(WindowManagerDesktop, TheDiagnosticsWindowsFrameIsWithinTheScreenAboveThePanel) {
  const auto area = workArea();
  ASSERT_TRUE(area) << "the window manager keeps no room for the panel";
  chooseDiagnostics("vcan0");
  ASSERT_FALSE(HasFailure());
  const auto window = diagnosticsWindow();
  ASSERT_TRUE(window) << screenState();
  std::optional<Rect> frame;
  EXPECT_TRUE(eventually([&] {
    frame = frameOf(*window);
    const auto client = rectOf(*window);
    return frame && client && frame->height > client->height && contains(*area, *frame);
  })) << "the frame " << (frame ? text(*frame) : "unknown") << " leaves the room " << text(*area) << " above the panel "
      << (panel() ? text(*panel()) : std::string("gone")) << "\n"
      << screenState();
  const auto bar = panel();
  if (frame && bar) {
    EXPECT_FALSE(intersects(*frame, *bar)) << text(*frame);
  }
  saveArea(x_->screen(), "desktop-diagnostics-window-manager.png");
}

// "Diagnostics…" for a bus whose window is minimised brings that window back, to the front.
TEST_F(WindowManagerDesktop, DiagnosticsBringsBackAMinimisedWindow) {
  const auto window = openDiagnosticsWindow();
  ASSERT_TRUE(window);
  ASSERT_TRUE(minimise(*window)) << "the window manager did not minimise the window\n" << whereIs(*window);

  chooseDiagnostics("vcan0");
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(eventually([&] { return inSightAndActive(*window); })) << whereIs(*window);
  EXPECT_EQ(appWindow("vcan0 Diagnostics"), window) << "the same window, not a second one";
  saveArea(x_->screen(), "desktop-diagnostics-restored.png");
}

// The menu opened from the icon stays open while the window that had the focus leaves the screen:
// the application learns that it is no longer the active one only once the menu is open (on a
// busy machine, so late even of a window minimised just before the click). Nobody else has the
// focus then. A submenu that was open is not opened again.
TEST_F(WindowManagerDesktop, TheMenuStaysOpenWhileTheActiveWindowLeavesTheScreen) {
  struct Case {
    const char* name;
    bool submenu;
    const char* picture;
  };
  const Case cases[] = {
      {"minimised", false, "desktop-menu-window-minimised.png"},
      {"left on the desktop the user leaves, with a submenu open", true, "desktop-menu-desktop-left.png"},
  };
  auto window = openDiagnosticsWindow();
  ASSERT_TRUE(window);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openMenuFromTheIcon();
    ASSERT_FALSE(HasFailure());
    if (c.submenu) {
      ASSERT_TRUE(openTheFirstBussSubmenu()) << "no submenu opened\n" << screenState();
      ASSERT_TRUE(goToDesktop(1)) << whereIs(*window);
    } else {
      ASSERT_TRUE(minimise(*window)) << "the window manager did not minimise the window\n" << whereIs(*window);
    }
    // The same menu, though Qt may have given it a window of its own again.
    std::vector<WindowId> menus;
    EXPECT_TRUE(eventually([&] {
      menus = openMenus(trayIcon());
      const auto view = menus.size() == 1 ? look(menus.front()) : std::nullopt;
      return view && view->layout.symbols == 1;
    })) << menus.size() << " menus open\n" << screenState();
    saveArea(x_->screen(), c.picture);
    // Closed by the user with Escape, it stays closed; the window comes back, active, on the
    // user's desktop.
    const auto icon = trayIcon();
    x_->tap("Escape");
    ASSERT_TRUE(eventually([&] { return openMenus(icon).empty(); })) << screenState();
    EXPECT_TRUE(menusUntilSettled(icon, {})) << "the menu closed with Escape came back";
    chooseDiagnostics("vcan0");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return inSightAndActive(*window); })) << whereIs(*window);
  }
}

void WindowManagerDesktop::expectAnotherApplicationKeepsTheFocus(
    bool withSubmenu, const std::function<void(PellixTesting::OtherApplication&, WindowId)>& takeFocus,
    const std::function<WindowId(WindowId)>& focused, const std::function<void(WindowId)>& before) {
  PellixTesting::OtherApplication other(display_);
  const WindowId window = other.openWindow("Other application", {40, 40, 320, 120});
  ASSERT_TRUE(eventually([&] { return inSightAndActive(window); })) << whereIs(window);
  if (before) before(window);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(openDiagnosticsWindow());
  openMenuFromTheIcon();
  ASSERT_FALSE(HasFailure());
  if (withSubmenu) {
    ASSERT_TRUE(openTheFirstBussSubmenu()) << "no submenu opened\n" << screenState();
  }
  const auto icon = trayIcon();

  takeFocus(other, window);
  const WindowId expected = focused(window);
  EXPECT_TRUE(eventually([&] { return openMenus(icon).empty(); })) << "the menu stayed\n" << screenState();
  EXPECT_TRUE(eventually([&] { return isActive(expected); })) << whereIs(expected);
  EXPECT_TRUE(menusUntilSettled(icon, {}));
  for (const char* key : {"k", "e", "y", "s"}) x_->tap(key);
  std::string typed;
  EXPECT_TRUE(eventually([&] { return (typed = other.typed()).find("keys") != std::string::npos; }))
      << "the other application got \"" << typed << "\"\n"
      << screenState();
  EXPECT_FALSE(app_->exited()) << app_->err();
}

// The user switches to another application while the menu is open, as a pager, a task bar or a
// window manager's key does.
TEST_F(WindowManagerDesktop, AnotherApplicationTheUserSwitchesToWhileTheMenuIsOpenGetsTheKeyboard) {
  expectAnotherApplicationKeepsTheFocus(
      false,
      [&](PellixTesting::OtherApplication&, WindowId window) {
        constexpr long fromAPager = 2;
        x_->askWindowManager(window, "_NET_ACTIVE_WINDOW", {fromAPager, 0, 0});
      },
      [](WindowId window) { return window; });
}

// Another application opens a window while the menu is open, which the window manager gives the
// focus.
TEST_F(WindowManagerDesktop, AWindowAnotherApplicationOpensWhileTheMenuIsOpenGetsTheKeyboard) {
  WindowId opened = 0;
  expectAnotherApplicationKeepsTheFocus(
      false,
      [&](PellixTesting::OtherApplication& other, WindowId) {
        opened = other.openWindow("New window", {150, 300, 320, 120});
      },
      [&](WindowId) { return opened; });
}

// With a submenu open, the user is taken to the other desktop, where the window manager gives the
// other application's window the focus: the menu closes and stays closed, submenu and all.
TEST_F(WindowManagerDesktop, AnotherApplicationFocusedOnTheDesktopTheUserGoesToGetsTheKeyboard) {
  expectAnotherApplicationKeepsTheFocus(
      true,
      [&](PellixTesting::OtherApplication&, WindowId) {
        x_->askWindowManager(x_->root(), "_NET_CURRENT_DESKTOP", {1, 0});
      },
      [](WindowId window) { return window; },
      [&](WindowId window) {
        // Its window waits on the second desktop.
        x_->askWindowManager(window, "_NET_WM_DESKTOP", {1, 2});
        ASSERT_TRUE(eventually([&] { return desktopOf(window) == 1 && !rectOf(window); })) << whereIs(window);
      });
}

// A double click on the icon leaves one menu open: its second click comes to the menu that the
// first one opened, which has the pointer, and does not close it. A click on the icon of its own,
// well after, closes the menu.
TEST_F(WindowManagerDesktop, ADoubleClickOnTheIconLeavesOneMenuOpen) {
  std::optional<WindowId> icon;
  ASSERT_TRUE(eventually([&] { return (icon = trayIcon()).has_value(); })) << "no icon in the panel\n" << screenState();
  const auto at = *rectOf(*icon);
  const int x = at.x + at.width / 2, y = at.y + at.height / 2;
  // The toolkit's double-click time where the desktop sets none. The second click is made once
  // the first one's menu is on the screen: the time between the two presses is at most the time
  // between the start of the first click and the end of the second.
  constexpr auto doubleClickTime = std::chrono::milliseconds(400);
  bool doubleClicked = false;
  for (int attempt = 0; attempt < 10 && !doubleClicked; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    x_->click(x, y);
    ASSERT_TRUE(eventually([&] { return openMenus(icon).size() == 1; })) << "no menu opened\n" << screenState();
    x_->click(x, y);
    doubleClicked = std::chrono::steady_clock::now() - start < doubleClickTime;
    if (!doubleClicked) {
      // Two clicks of their own, which say nothing here: none open, and the next attempt is no
      // double click with these.
      if (!openMenus(icon).empty()) x_->tap("Escape");
      ASSERT_TRUE(eventually([&] { return openMenus(icon).empty(); })) << screenState();
      ASSERT_TRUE(settled()) << "no poll came";
    }
  }
  if (!doubleClicked) GTEST_SKIP() << "the menu opens too slowly here for a second click within the double-click time";
  const auto menus = openMenus(icon);
  ASSERT_EQ(menus.size(), 1u) << "the double click left no menu open\n" << screenState();
  EXPECT_TRUE(menusUntilSettled(icon, menus));
  saveArea(x_->screen(), "desktop-menu-double-click.png");

  x_->click(x, y);
  EXPECT_TRUE(eventually([&] { return openMenus(icon).empty(); })) << "a later click left the menu open\n"
                                                                   << screenState();
  EXPECT_TRUE(menusUntilSettled(icon, {}));
}

// "Diagnostics…" for a bus whose window was left on another desktop brings that window to the
// desktop the user is on, shown and active; minimised there as well, it comes back too.
TEST_F(WindowManagerDesktop, DiagnosticsBringsTheWindowToTheDesktopTheUserIsOn) {
  struct Case {
    const char* name;
    bool minimised;
    const char* picture;
  };
  const Case cases[] = {
      {"left on the first desktop", false, "desktop-diagnostics-second-desktop.png"},
      {"left minimised on the first desktop", true, "desktop-diagnostics-second-desktop-minimised.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(goToDesktop(0));
    const auto window = openDiagnosticsWindow();
    ASSERT_TRUE(window);
    if (c.minimised) {
      ASSERT_TRUE(minimise(*window)) << "the window manager did not minimise the window\n" << whereIs(*window);
    }

    // The user goes to the second desktop: the window stays on the first, out of sight.
    ASSERT_TRUE(goToDesktop(1)) << whereIs(*window);
    ASSERT_TRUE(eventually([&] { return !rectOf(*window); })) << whereIs(*window);

    chooseDiagnostics("vcan0");
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(eventually([&] { return desktopOf(*window) == 1 && inSightAndActive(*window); })) << whereIs(*window);
    EXPECT_EQ(appWindow("vcan0 Diagnostics"), window) << "the same window, not a second one";
    saveArea(x_->screen(), c.picture);
    x_->askWindowManager(*window, "_NET_CLOSE_WINDOW", {0, 2});
    ASSERT_TRUE(eventually([&] { return !appWindow("vcan0 Diagnostics"); })) << screenState();
  }
}

// "Diagnostics…" for a bus whose window the user put on every desktop brings it to the front and
// leaves it there: it stays on every desktop, not only on the one the user is on.
TEST_F(WindowManagerDesktop, DiagnosticsLeavesAWindowOnEveryDesktopThere) {
  const auto window = openDiagnosticsWindow();
  ASSERT_TRUE(window);
  x_->askWindowManager(*window, "_NET_WM_DESKTOP", {everyDesktop, 2});
  ASSERT_TRUE(eventually([&] { return desktopOf(*window) == everyDesktop; })) << whereIs(*window);
  ASSERT_TRUE(goToDesktop(1));
  ASSERT_TRUE(eventually([&] { return rectOf(*window).has_value(); })) << "not on the second desktop\n"
                                                                     << whereIs(*window);

  chooseDiagnostics("vcan0");
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(eventually([&] { return inSightAndActive(*window); })) << whereIs(*window);
  // Once the application has handled the choice and what it asked of the window manager is done,
  // the user goes back to the first desktop, where the window is still shown.
  ASSERT_TRUE(nextPoll() && nextPoll()) << "no poll came";
  ASSERT_TRUE(goToDesktop(0));
  EXPECT_TRUE(eventually([&] { return desktopOf(*window) == everyDesktop && rectOf(*window).has_value(); }))
      << whereIs(*window);
  EXPECT_EQ(appWindow("vcan0 Diagnostics"), window) << "the same window, not a second one";
  saveArea(x_->screen(), "desktop-diagnostics-every-desktop.png");
}

// A window closed maximised comes back maximised, and made normal again it takes the frame it had
// before it was maximised: smaller than the room above the panel and wholly within it, borders
// included, although the window manager tells the normal window's borders, wider than the
// maximised window's, only after its new state. A frame the user left past the room's
// bottom-right corner comes back into the room, against that corner.
TEST_F(WindowManagerDesktop, AWindowClosedMaximisedComesBackMaximisedAndUnmaximisesToItsFrame) {
  const auto area = workArea();
  ASSERT_TRUE(area) << "the window manager keeps no room for the panel";
  chooseDiagnostics("vcan0");
  ASSERT_FALSE(HasFailure());
  auto window = diagnosticsWindow();
  ASSERT_TRUE(window) << screenState();
  // Once the application has fitted the framed window to the room, which it does again only when
  // it is told other margins: the frame is within it, and the application has handled what it was
  // told of it.
  ASSERT_TRUE(eventually([&] {
    const auto frame = frameOf(*window);
    return frame && contains(*area, *frame);
  })) << screenState();
  ASSERT_TRUE(nextPoll()) << "no poll came";
  const auto framed = frameOf(*window);
  const auto inside = rectOf(*window);
  ASSERT_TRUE(framed && inside) << screenState();
  // The frame the user gives the window: 580x480 inside its borders, its top-left corner at
  // (x, y) in the room, or, `fromTheCorner`, its bottom-right corner that far past the room's.
  struct Case {
    const char* name;
    bool fromTheCorner;
    int x, y;
    const char* picture;
  };
  const Case cases[] = {
      {"well inside the room", false, 120, 30, "desktop-diagnostics-unmaximised.png"},
      {"against the room's bottom-right corner", true, 0, 0, "desktop-diagnostics-unmaximised-corner.png"},
      {"past the room's bottom-right corner", true, 60, 40, "desktop-diagnostics-unmaximised-past-corner.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moved once the application has handled the window's last change (made normal, in the case
    // before): else it would put the window back at its normal frame after the move.
    ASSERT_TRUE(settled()) << "no poll came";
    const int width = 580 + framed->width - inside->width, height = 480 + framed->height - inside->height;
    const int right = area->x + area->width - width, bottom = area->y + area->height - height;
    const Rect placed = c.fromTheCorner ? Rect{right + c.x, bottom + c.y, width, height}
                                        : Rect{area->x + c.x, area->y + c.y, width, height};
    const Rect expected{std::min(placed.x, right), std::min(placed.y, bottom), width, height};
    constexpr long northWest = 1, position = 3 << 8, size = 3 << 10, fromAPager = 2 << 12;
    x_->askWindowManager(*window, "_NET_MOVERESIZE_WINDOW",
                         {northWest | position | size | fromAPager, placed.x, placed.y, 580, 480});
    std::optional<Rect> frame;
    ASSERT_TRUE(eventually([&] {
      const auto client = rectOf(*window);
      frame = frameOf(*window);
      // Read again: the place and the size come from separate requests to the server.
      return client && frame == placed && rectOf(*window) == client && frameOf(*window) == frame;
    })) << "the frame is " << (frame ? text(*frame) : "unknown") << ", put at " << text(placed) << "\n"
        << screenState();
    // Twice: the second time from a window that came back maximised and was made normal.
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Qt takes only the last of the window's changes of place and size waiting for it.
      ASSERT_TRUE(settled()) << "no poll came";
      maximise(*window, true);
      ASSERT_TRUE(eventually([&] {
        const auto frame = frameOf(*window);
        return isMaximised(*window) && frame && frame->width >= area->width;
      })) << screenState();
      x_->askWindowManager(*window, "_NET_CLOSE_WINDOW", {0, 2});
      ASSERT_TRUE(eventually([&] { return !appWindow("vcan0 Diagnostics"); })) << screenState();

      chooseDiagnostics("vcan0");
      ASSERT_FALSE(HasFailure());
      window = diagnosticsWindow();
      ASSERT_TRUE(window) << screenState();
      EXPECT_TRUE(eventually([&] { return isMaximised(*window); })) << "it came back not maximised\n" << screenState();

      maximise(*window, false);
      EXPECT_TRUE(eventually([&] {
        frame = frameOf(*window);
        return !isMaximised(*window) && frame == expected;
      })) << "made normal, the frame is " << (frame ? text(*frame) : "unknown") << ", not " << text(expected)
          << "; put at " << text(placed) << " before it was maximised, in the room above the panel " << text(*area)
          << "\n"
          << screenState();
      ASSERT_TRUE(frame && contains(*area, *frame) && frame->width < area->width && frame->height < area->height)
          << (frame ? text(*frame) : "unknown");
    }
    saveArea(x_->screen(), c.picture);
  }
}

// A normal window whose frame stands against the room's bottom-right corner is moved back into
// the room, against that corner, when the window manager later gives it wider margins and nothing
// else about it changes (openbox tells a window made normal its margins only after its new state
// and place). The test tells the margins itself, on the window, as a window manager does, once the
// application has handled the window's place: nothing but the new margins can make it move it.
TEST_F(WindowManagerDesktop, AWindowAgainstTheCornerToldWiderMarginsIsMovedBackIntoTheRoom) {
  const auto area = workArea();
  ASSERT_TRUE(area) << "the window manager keeps no room for the panel";
  const auto window = openDiagnosticsWindow();
  ASSERT_TRUE(window);
  std::optional<Rect> framed, inside;
  ASSERT_TRUE(eventually([&] {
    framed = frameOf(*window);
    inside = rectOf(*window);
    return framed && inside && framed->height > inside->height && contains(*area, *framed);
  })) << screenState();

  // The frame against the room's bottom-right corner, 580x480 inside its borders, given once the
  // application has handled the window's last change.
  ASSERT_TRUE(settled()) << "no poll came";
  constexpr int clientWidth = 580, clientHeight = 480;
  const int width = clientWidth + framed->width - inside->width;
  const int height = clientHeight + framed->height - inside->height;
  const Rect corner{area->x + area->width - width, area->y + area->height - height, width, height};
  constexpr long northWest = 1, position = 3 << 8, size = 3 << 10, fromAPager = 2 << 12;
  x_->askWindowManager(*window, "_NET_MOVERESIZE_WINDOW",
                       {northWest | position | size | fromAPager, corner.x, corner.y, clientWidth, clientHeight});
  std::optional<Rect> frame;
  ASSERT_TRUE(eventually([&] {
    const auto client = rectOf(*window);
    frame = frameOf(*window);
    // Read again: the place and the size come from separate requests to the server.
    return client && frame == corner && rectOf(*window) == client && frameOf(*window) == frame;
  })) << "the frame is " << (frame ? text(*frame) : "unknown") << ", put at " << text(corner) << "\n"
      << screenState();
  // The application has handled the move, and fitted the frame with the margins it had then.
  ASSERT_TRUE(settled()) << "no poll came";

  // Wider on every side (left, right, top, bottom), each by another width. Openbox tells the
  // margins again only when its frame's borders change, which nothing here makes them do, and
  // Qt reads them from the property once told it changed.
  const auto told = x_->cardinals(*window, "_NET_FRAME_EXTENTS");
  ASSERT_EQ(told.size(), 4u);
  const int left = static_cast<int>(told[0]) + 4, right = static_cast<int>(told[1]) + 24;
  const int top = static_cast<int>(told[2]) + 8, bottom = static_cast<int>(told[3]) + 16;
  const std::vector<long> wider{left, right, top, bottom};
  x_->setCardinals(*window, "_NET_FRAME_EXTENTS", std::vector<unsigned long>(wider.begin(), wider.end()));
  const int widerWidth = clientWidth + left + right, widerHeight = clientHeight + top + bottom;
  const Rect expected{area->x + area->width - widerWidth, area->y + area->height - widerHeight, widerWidth,
                      widerHeight};
  EXPECT_TRUE(eventually([&] {
    frame = frameOf(*window);
    return frame == expected;
  })) << "with the wider margins, the frame is " << (frame ? text(*frame) : "unknown") << ", not " << text(expected)
      << ", in the room above the panel " << text(*area) << "\n"
      << screenState();
  // The margins are still the ones the test told: the window manager did not tell its own again.
  EXPECT_EQ(x_->cardinals(*window, "_NET_FRAME_EXTENTS"), wider);
  EXPECT_TRUE(frame && contains(*area, *frame)) << (frame ? text(*frame) : "unknown");
}

// Under a window manager too, the dialog stays open, framed, with the reason for a taken name.
TEST_F(WindowManagerDesktop, ATakenNameKeepsTheRemoteBusDialogOpenWithItsReason) {
  expectATakenNameKeepsTheDialogOpen("desktop-remote-bus-dialog-taken-name-window-manager.png");
}

// While open, the menu holds still as the frame rate in a row changes from poll to poll: it
// stays against the icon, at its size (a narrower text does not shrink it).
TEST_F(WindowManagerDesktop, TheOpenMenuHoldsStillWhileFrameRatesChange) {
  ToolProcess dump(PELLIXCTL_PATH, {"dump", "vcan0"}, environment());
  const WindowId menu = openMenuFromTheIcon();
  ASSERT_FALSE(HasFailure());
  const std::string outline = dir_ / "menu.txt";
  const auto rowOf = [&] {
    std::istringstream lines(readFile(outline));
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind("vcan0", 0) == 0) return line;
    return std::string();
  };
  // Polls are told by the outline, written after each of them.
  const auto written = [&] { return std::filesystem::last_write_time(outline); };
  auto last = written();
  const auto nextPoll = [&] {
    const bool polled = eventually([&] { return written() != last; });
    last = written();
    return polled;
  };
  // The activity of the row ("● 153 f/s · 2%"): its length, and whether the rate has two digits
  // or more.
  const auto activity = [](const std::string& row) {
    const auto dot = row.find("\u25CF");
    return dot == std::string::npos ? std::string() : row.substr(dot, row.find('|') - dot);
  };
  const auto manyDigits = [](const std::string& row) {
    const auto at = row.find(" f/s");
    if (at == std::string::npos) return false;
    const auto start = row.rfind(' ', at - 1);
    return start != std::string::npos && at - start - 1 >= 2;
  };
  // Frames from eight pellixctl at a time, each sending one, until the row has shown a rate of
  // two digits or more in a text of the same length twice in a row (the menu has its width for
  // it); then none, so that the rate falls back to fewer digits.
  const std::string send = std::string("'") + PELLIXCTL_PATH + "' send vcan0 123#00 >/dev/null & ";
  std::string batch;
  for (int i = 0; i < 8; ++i) batch += send;
  auto sender = std::make_unique<ToolProcess>(
      "/bin/sh", std::vector<std::string>{"-c", "while :; do " + batch + "wait; done"}, environment(), "sender");
  std::string previous;
  bool steady = false;
  for (int poll = 0; poll < 15 && !steady; ++poll) {
    ASSERT_TRUE(nextPoll()) << "no poll came";
    const std::string row = rowOf();
    steady = manyDigits(row) && activity(row).size() == activity(previous).size();
    previous = row;
  }
  if (!steady) {
    // A slow build (sanitizers) starts pellixctl too slowly for a rate of two digits.
    sender->kill(SIGTERM);
    sender->wait(60s);
    dump.kill(SIGTERM);
    dump.wait(60s);
    GTEST_SKIP() << "pellixctl sends too slowly here for a rate of two digits: " << previous;
  }
  const auto held = rectOf(menu);
  ASSERT_TRUE(held);
  sender->kill(SIGTERM);
  sender->wait(60s);
  sender.reset();

  std::vector<std::string> rows{previous};
  std::vector<Rect> frames{*held};
  int polls = 0;
  EXPECT_TRUE(eventually([&] {
    if (const auto now = rectOf(menu); now && std::find(frames.begin(), frames.end(), *now) == frames.end())
      frames.push_back(*now);
    if (written() != last) {
      last = written();
      ++polls;
      if (rows.back() != rowOf()) rows.push_back(rowOf());
    }
    return polls >= 5;
  }));
  std::string seen;
  for (const auto& row : rows) seen += "\n  " + row;
  std::string places;
  for (const auto& frame : frames) places += " " + text(frame);
  EXPECT_GE(rows.size(), 2u) << "the frame rate did not change:" << seen;
  EXPECT_EQ(frames.size(), 1u) << "the menu stood at" << places << " while the row read:" << seen;
  EXPECT_EQ(openMenus(), std::vector<WindowId>{menu}) << screenState();
  saveArea(x_->screen(), "desktop-menu-window-manager.png");
  dump.kill(SIGTERM);
  dump.wait(60s);
}

}  // namespace
