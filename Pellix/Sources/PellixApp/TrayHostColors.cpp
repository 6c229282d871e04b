/*
 * Finds the window that owns the tray selection of screen 0 and reads the colour property from it.
 * The first step that fails ends the search with no colour. Each request waits for its reply, so a
 * call makes up to four round trips to the server.
 */
#include "PellixApp/TrayHostColors.h"

#include "PellixApp/XcbSupport.h"

namespace PellixApp {

std::optional<QColor> TrayHostColors::foreground() {
  xcb_connection_t* const connection = Xcb::connection();
  if (!connection) return std::nullopt;
  const xcb_atom_t selection = Xcb::atom(connection, "_NET_SYSTEM_TRAY_S0");
  const xcb_atom_t colors = Xcb::atom(connection, "_NET_SYSTEM_TRAY_COLORS");
  if (selection == XCB_ATOM_NONE || colors == XCB_ATOM_NONE) return std::nullopt;
  const Xcb::Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
  if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
  // Twelve cardinals of 16-bit channels: the foreground's red, green and blue, then the error,
  // warning and success colours.
  const Xcb::Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, owner->owner, colors, XCB_ATOM_CARDINAL, 0, 12), nullptr));
  // The length is in bytes, so 12 are enough: a tray that announces the foreground alone is
  // accepted.
  if (!property || property->type != XCB_ATOM_CARDINAL || property->format != 32 ||
      xcb_get_property_value_length(property.get()) < static_cast<int>(3 * sizeof(std::uint32_t)))
    return std::nullopt;
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
  // The casts below keep 16 bits, so 0x10000 would turn into 0.
  for (int i = 0; i < 3; ++i)
    if (values[i] > 0xFFFF) return std::nullopt;
  return QColor::fromRgba64(static_cast<quint16>(values[0]), static_cast<quint16>(values[1]),
                            static_cast<quint16>(values[2]));
}

}  // namespace PellixApp
