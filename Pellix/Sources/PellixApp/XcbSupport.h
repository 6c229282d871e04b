#pragma once
// What the application asks of the X server itself, beside Qt: the connection Qt's xcb platform
// has open, atoms by name, and replies freed as xcb wants.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

namespace PellixApp::Xcb {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

/// The X server connection of the running application; none on another platform (offscreen,
/// Wayland).
inline xcb_connection_t* connection() {
  const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

/// The root window of the connection's first screen.
inline xcb_window_t root(xcb_connection_t* connection) {
  const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  return screens.rem > 0 ? screens.data->root : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

/// The atom of a name the server knows; XCB_ATOM_NONE when it knows none.
inline xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
  const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

/// The first 32-bit item of a window's property of that type (XCB_ATOM_CARDINAL, XCB_ATOM_WINDOW);
/// none when the window has no such property.
inline std::optional<std::uint32_t> item32(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                           xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  const Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, property, type, 0, 1), nullptr));
  if (!reply || reply->type != type || reply->format != 32 ||
      xcb_get_property_value_length(reply.get()) < static_cast<int>(sizeof(std::uint32_t)))
    return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

/// The first cardinal of a window's property; none when the window has no such property.
inline std::optional<std::uint32_t> cardinal(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  return item32(connection, window, property, XCB_ATOM_CARDINAL);
}

}  // namespace PellixApp::Xcb
