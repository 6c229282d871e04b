#include "PellixApp/DesktopWorkspaces.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include "PellixApp/XcbSupport.h"

namespace PellixApp {

void DesktopWorkspaces::bringToCurrentDesktop(const QWidget& window) {
  xcb_connection_t* const connection = Xcb::connection();
  const QWindow* const handle = window.windowHandle();
  if (!connection || !handle || !window.isVisible()) return;
  const auto id = static_cast<xcb_window_t>(handle->winId());
  const xcb_window_t root = Xcb::root(connection);
  const xcb_atom_t windowDesktop = Xcb::atom(connection, "_NET_WM_DESKTOP");
  if (root == XCB_WINDOW_NONE || windowDesktop == XCB_ATOM_NONE) return;
  const auto current = Xcb::cardinal(connection, root, Xcb::atom(connection, "_NET_CURRENT_DESKTOP"));
  const auto desktop = Xcb::cardinal(connection, id, windowDesktop);
  constexpr std::uint32_t everyDesktop = 0xFFFFFFFF;
  if (!current || !desktop || *desktop == *current || *desktop == everyDesktop) return;

  // Sent to the root window, where the window manager listens, before Qt's own request to
  // activate the window, which it then finds on the user's desktop.
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = id;
  message.type = windowDesktop;
  message.data.data32[0] = *current;
  message.data.data32[1] = 1;  // the request comes from the application
  xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection);
}

std::optional<ActiveWindow> DesktopWorkspaces::activeWindow() {
  xcb_connection_t* const connection = Xcb::connection();
  if (!connection) return std::nullopt;
  const xcb_window_t root = Xcb::root(connection);
  if (root == XCB_WINDOW_NONE) return std::nullopt;
  const auto id = Xcb::item32(connection, root, Xcb::atom(connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (!id) return std::nullopt;
  ActiveWindow active{*id, false};
  // The window manager names the client's own top-level window, the one Qt made.
  for (const QWindow* window : QGuiApplication::topLevelWindows())
    if (window->handle() && static_cast<std::uint32_t>(window->winId()) == active.id) active.ours = true;
  return active;
}

bool DesktopWorkspaces::isOnScreen(const QWindow& window) {
  if (!window.isVisible()) return false;
  xcb_connection_t* const connection = Xcb::connection();
  if (!connection || !window.handle()) return !(window.windowStates() & Qt::WindowMinimized);
  // Viewable: mapped, and so is every window above it. A window manager unmaps a minimised
  // window, and the frame of a window on another desktop.
  const Xcb::Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, static_cast<xcb_window_t>(window.winId())), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace PellixApp
