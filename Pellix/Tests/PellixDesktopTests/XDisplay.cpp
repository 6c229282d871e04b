/*
 * Talks to an X server through one Xlib connection, opened in the constructor and closed in the
 * destructor, which the query, request and input methods share. Queries ask the server afresh on
 * each call and copy the answer into standard types before Xlib's memory is freed. Property
 * readers go through one helper and check the item format before they cast. Requests that change
 * windows end with XSync, so the server has processed them on return, though a window manager may
 * still be acting on them. Screen captures are converted to 0xRRGGBB through the masks of the
 * default visual.
 */
#include "XDisplay.h"

#include <bit>
#include <stdexcept>

// Qt before Xlib: Xlib's macros (Status, None, Bool…) would rewrite Qt's headers.
#include <QImage>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace PellixTesting {

namespace {

/// Answers of calls on a window that went away are empty; the error itself is not a failure.
int ignoreError(Display*, XErrorEvent*) { return 0; }

// Lets unique_ptr give memory that Xlib allocated back through XFree, as Xlib requires, on every
// way out of a function.
struct FreeX {
  void operator()(void* data) const {
    if (data) XFree(data);
  }
};

/// One property of a window: its type, format and items, or nothing.
struct Property {
  // Stays 0, with format 0 and no data, when the window lacks the property: Xlib counts that as
  // success, so callers test the data and not the call.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, FreeX> data;
};

// Accepts a property of whatever type, so each caller must check `format` before casting `data`.
Property property(Display* display, Window window, Atom name) {
  Property result;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units: 1 << 16 of them is 262144 bytes, and a longer value is cut
  // there.
  if (XGetWindowProperty(display, window, name, 0, 1 << 16, False, AnyPropertyType, &result.type, &result.format,
                         &result.count, &after, &data) != Success)
    return {};
  result.data.reset(data);
  return result;
}

/// 0xRRGGBB from a pixel of a true-colour visual.
std::uint32_t rgb(unsigned long pixel, const Visual& visual) {
  // Scales one channel to 0–255 whatever its width. With mask 0xF800 the shift is 11 and max is
  // 31, so a channel value of 16 becomes 16 * 255 / 31 = 131, and 31 becomes 255.
  const auto channel = [pixel](unsigned long mask) -> std::uint32_t {
    // A zero mask would make the shift as wide as the type and the divisor 0.
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long max = mask >> shift;
    return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / max);
  };
  return channel(visual.red_mask) << 16 | channel(visual.green_mask) << 8 | channel(visual.blue_mask);
}

}  // namespace

// Defined here so that the header needs no Xlib types.
struct XDisplay::Connection {
  Display* display = nullptr;
  Window root = 0;
};

bool Picture::savePng(const std::string& path, int scale) const {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, at(x, y));
  // FastTransformation takes the nearest pixel, so enlarged pixels keep hard edges and exact
  // colours; smoothing would blend neighbours.
  if (scale > 1) image = image.scaled(width * scale, height * scale, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  return image.save(QString::fromStdString(path), "PNG");
}

XDisplay::XDisplay(const std::string& name) : connection_(std::make_unique<Connection>()) {
  // The handler applies to the whole process, not just this connection. Xlib's default one would
  // exit on the first error, such as a BadWindow for a window that has just closed.
  XSetErrorHandler(ignoreError);
  connection_->display = XOpenDisplay(name.c_str());
  if (!connection_->display) throw std::runtime_error("cannot open the X display " + name);
  connection_->root = DefaultRootWindow(connection_->display);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection_->display, &event, &error, &major, &minor)) {
    // The destructor does not run for an object whose constructor throws, so the connection is
    // closed here.
    XCloseDisplay(connection_->display);
    throw std::runtime_error("the X server on " + name + " has no XTEST extension");
  }
}

XDisplay::~XDisplay() { XCloseDisplay(connection_->display); }

Rect XDisplay::screen() const {
  Display* d = connection_->display;
  return {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

std::vector<WindowId> XDisplay::topLevels() const {
  std::vector<WindowId> result;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(connection_->display, connection_->root, &root, &parent, &children, &count)) return result;
  result.assign(children, children + count);
  if (children) XFree(children);
  return result;
}

// Walks the tree depth first: each child is followed by everything below it, before its next
// sibling. The tree can change between the queries; a child that has gone by then is still listed,
// with nothing below it.
std::vector<WindowId> XDisplay::descendants(WindowId window) const {
  std::vector<WindowId> result;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(connection_->display, window, &root, &parent, &children, &count)) return result;
  // Copied so that Xlib's array can be freed before the recursion.
  const std::vector<WindowId> direct(children, children + count);
  if (children) XFree(children);
  for (const WindowId child : direct) {
    result.push_back(child);
    const auto below = descendants(child);
    result.insert(result.end(), below.begin(), below.end());
  }
  return result;
}

std::optional<Rect> XDisplay::viewableRect(WindowId window) const {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(connection_->display, window, &attributes) || attributes.map_state != IsViewable)
    return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, which may be a window manager's frame,
  // so the window's own origin is translated to root coordinates instead. The size leaves out the
  // X border.
  if (!XTranslateCoordinates(connection_->display, window, connection_->root, 0, 0, &x, &y, &child))
    return std::nullopt;
  return Rect{x, y, attributes.width, attributes.height};
}

bool XDisplay::overridesRedirect(WindowId window) const {
  XWindowAttributes attributes;
  return XGetWindowAttributes(connection_->display, window, &attributes) && attributes.override_redirect;
}

std::pair<std::string, std::string> XDisplay::windowClass(WindowId window) const {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(connection_->display, window, &hint)) return {};
  std::pair<std::string, std::string> result{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return result;
}

std::string XDisplay::title(WindowId window) const {
  Display* d = connection_->display;
  // An empty _NET_WM_NAME counts as missing, so WM_NAME is tried next. The bytes are returned as
  // stored, without converting their encoding.
  for (const Atom name : {XInternAtom(d, "_NET_WM_NAME", False), static_cast<Atom>(XA_WM_NAME)}) {
    const auto value = property(d, window, name);
    if (value.data && value.format == 8 && value.count > 0)
      return std::string(reinterpret_cast<const char*>(value.data.get()), value.count);
  }
  return {};
}

std::optional<long> XDisplay::processId(WindowId window) const {
  const auto value = property(connection_->display, window, XInternAtom(connection_->display, "_NET_WM_PID", False));
  if (!value.data || value.format != 32 || value.count != 1) return std::nullopt;
  // Format 32 items arrive as longs.
  return *reinterpret_cast<const long*>(value.data.get());
}

std::vector<std::string> XDisplay::windowTypes(WindowId window) const {
  Display* d = connection_->display;
  std::vector<std::string> result;
  const auto value = property(d, window, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False));
  if (!value.data || value.format != 32) return result;
  const auto* atoms = reinterpret_cast<const Atom*>(value.data.get());
  for (unsigned long i = 0; i < value.count; ++i) {
    // Each name is a separate request to the server; an atom it cannot name is skipped.
    std::unique_ptr<char, FreeX> name(XGetAtomName(d, atoms[i]));
    if (name) result.emplace_back(name.get());
  }
  return result;
}

bool XDisplay::selectionOwned(const std::string& selection) const {
  Display* d = connection_->display;
  return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != 0;
}

std::optional<WindowId> XDisplay::selectionOwner(const std::string& selection) const {
  Display* d = connection_->display;
  const Window owner = XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False));
  if (owner == 0) return std::nullopt;
  return owner;
}

WindowId XDisplay::root() const { return connection_->root; }

// Checks the format but not the type, which lets wmState read WM_STATE, whose type is not
// CARDINAL, through it.
std::vector<long> XDisplay::cardinals(WindowId window, const std::string& name) const {
  Display* d = connection_->display;
  const auto value = property(d, window, XInternAtom(d, name.c_str(), False));
  if (!value.data || value.format != 32) return {};
  // Format 32 items arrive as longs.
  const auto* items = reinterpret_cast<const long*>(value.data.get());
  return std::vector<long>(items, items + value.count);
}

std::vector<std::string> XDisplay::atoms(WindowId window, const std::string& name) const {
  Display* d = connection_->display;
  std::vector<std::string> result;
  const auto value = property(d, window, XInternAtom(d, name.c_str(), False));
  if (!value.data || value.format != 32) return result;
  const auto* items = reinterpret_cast<const Atom*>(value.data.get());
  for (unsigned long i = 0; i < value.count; ++i) {
    std::unique_ptr<char, FreeX> atom(XGetAtomName(d, items[i]));
    if (atom) result.emplace_back(atom.get());
  }
  return result;
}

std::optional<long> XDisplay::wmState(WindowId window) const {
  const auto state = cardinals(window, "WM_STATE");
  if (state.empty()) return std::nullopt;
  // WM_STATE holds the state first and the icon window after it.
  return state.front();
}

void XDisplay::map(WindowId window) {
  XMapWindow(connection_->display, window);
  // Under a window manager the server only redirects the request, so the window may not be
  // viewable yet on return.
  XSync(connection_->display, False);
}

void XDisplay::iconify(WindowId window) {
  Display* d = connection_->display;
  XIconifyWindow(d, window, DefaultScreen(d));
  XSync(d, False);
}

void XDisplay::setCardinals(WindowId window, const std::string& property, const std::vector<unsigned long>& values) {
  Display* d = connection_->display;
  // Format 32 items are passed as longs.
  std::vector<long> items(values.begin(), values.end());
  // Replaces the old value entirely; an empty list leaves a property with no items rather than
  // deleting it.
  XChangeProperty(d, window, XInternAtom(d, property.c_str(), False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  XSync(d, False);
}

long XDisplay::atom(const std::string& name) const {
  return static_cast<long>(XInternAtom(connection_->display, name.c_str(), False));
}

void XDisplay::askWindowManager(WindowId window, const std::string& type, const std::vector<long>& items) {
  Display* d = connection_->display;
  // Zeroed, so items the caller leaves out are sent as 0.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, type.c_str(), False);
  event.xclient.format = 32;
  // A format 32 message has room for five items; a sixth and later ones are dropped.
  for (std::size_t i = 0; i < items.size() && i < 5; ++i) event.xclient.data.l[i] = items[i];
  // Sent to the root with the substructure masks because that is where a window manager listens;
  // `window` inside the event says which window is meant.
  XSendEvent(d, connection_->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(d, False);
}

void XDisplay::moveTo(int x, int y) {
  // The last argument is a delay in milliseconds, and CurrentTime is 0: no delay.
  XTestFakeMotionEvent(connection_->display, DefaultScreen(connection_->display), x, y, CurrentTime);
  XFlush(connection_->display);
}

void XDisplay::click(int x, int y) {
  // moveTo only flushes, but the server handles one connection's requests in order, so the pointer
  // has arrived before the button goes down.
  moveTo(x, y);
  XTestFakeButtonEvent(connection_->display, Button1, True, CurrentTime);
  XTestFakeButtonEvent(connection_->display, Button1, False, CurrentTime);
  XSync(connection_->display, False);
}

void XDisplay::key(const std::string& keysym, bool down) {
  Display* d = connection_->display;
  const KeySym symbol = XStringToKeysym(keysym.c_str());
  // Code 0 covers both an unknown name and a keysym that no key produces. Only the key is looked
  // up, not its modifiers: "A" presses the same key as "a", without Shift.
  const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(d, symbol);
  if (code == 0) throw std::invalid_argument("the X server has no key for " + keysym);
  // A pressed key stays down until a call with `down` false releases it, which is how combinations
  // are held.
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  XFlush(d);
}

void XDisplay::tap(const std::string& keysym) {
  key(keysym, true);
  key(keysym, false);
}

Picture XDisplay::picture(const Rect& area) const {
  Display* d = connection_->display;
  // The whole rectangle must lie on the screen: one that is partly outside is an X error too, and
  // gives null and so an empty picture.
  XImage* image = XGetImage(d, connection_->root, area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (!image) return {};
  const Visual& visual = *DefaultVisual(d, DefaultScreen(d));
  Picture result{area.width, area.height, {}};
  result.pixels.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
  // Rows go in the order Picture::at expects: with width 4, pixel (1, 2) is at index 2 * 4 + 1 =
  // 9.
  for (int y = 0; y < area.height; ++y)
    for (int x = 0; x < area.width; ++x) result.pixels.push_back(rgb(XGetPixel(image, x, y), visual));
  // Frees the pixel data along with the image structure.
  XDestroyImage(image);
  return result;
}

}  // namespace PellixTesting
