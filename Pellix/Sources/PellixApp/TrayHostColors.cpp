#include "PellixApp/TrayHostColors.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

namespace PellixApp {

namespace {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
  const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

std::optional<QColor> TrayHostColors::foreground() {
  const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* const connection = x11 ? x11->connection() : nullptr;
  if (!connection) return std::nullopt;
  const xcb_atom_t selection = atom(connection, "_NET_SYSTEM_TRAY_S0");
  const xcb_atom_t colors = atom(connection, "_NET_SYSTEM_TRAY_COLORS");
  if (selection == XCB_ATOM_NONE || colors == XCB_ATOM_NONE) return std::nullopt;
  const Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
  if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
  // Twelve cardinals of 16-bit channels: the foreground's red, green and blue, then the error,
  // warning and success colours.
  const Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, owner->owner, colors, XCB_ATOM_CARDINAL, 0, 12), nullptr));
  if (!property || property->type != XCB_ATOM_CARDINAL || property->format != 32 ||
      xcb_get_property_value_length(property.get()) < static_cast<int>(3 * sizeof(std::uint32_t)))
    return std::nullopt;
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
  for (int i = 0; i < 3; ++i)
    if (values[i] > 0xFFFF) return std::nullopt;
  return QColor::fromRgba64(static_cast<quint16>(values[0]), static_cast<quint16>(values[1]),
                            static_cast<quint16>(values[2]));
}

}  // namespace PellixApp
