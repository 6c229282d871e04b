/*
 * Opens a separate Xlib connection, creates windows on it and collects the text of the key presses
 * they receive. Nothing reads events in the background: presses wait in the connection's queue
 * until typed() drains them into one string shared by all its windows.
 */
#include "OtherApplication.h"

#include <unistd.h>

#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace PellixTesting {

struct OtherApplication::Connection {
  Display* display = nullptr;
};

OtherApplication::OtherApplication(const std::string& name) : connection_(std::make_unique<Connection>()) {
  connection_->display = XOpenDisplay(name.c_str());
  // Throwing here means the destructor never runs, so XCloseDisplay is not called with a null
  // display.
  if (!connection_->display) throw std::runtime_error("cannot open the X display " + name);
}

OtherApplication::~OtherApplication() { XCloseDisplay(connection_->display); }

WindowId OtherApplication::openWindow(const std::string& title, const Rect& where) {
  Display* d = connection_->display;
  const int screen = DefaultScreen(d);
  const Window window =
      XCreateSimpleWindow(d, RootWindow(d, screen), where.x, where.y, static_cast<unsigned>(where.width),
                          static_cast<unsigned>(where.height), 0, BlackPixel(d, screen), WhitePixel(d, screen));
  XSelectInput(d, window, KeyPressMask);
  XStoreName(d, window, title.c_str());
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  std::string instance = "other", className = "OtherApplication";
  XClassHint classHint{instance.data(), className.data()};
  XSetClassHint(d, window, &classHint);
  // It takes the keyboard when the window manager gives it the focus.
  XWMHints hints{};
  hints.flags = InputHint | StateHint;
  hints.input = True;
  hints.initial_state = NormalState;
  XSetWMHints(d, window, &hints);
  // Where the user put it: the window manager keeps the place.
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = where.x;
  size.y = where.y;
  size.width = where.width;
  size.height = where.height;
  XSetWMNormalHints(d, window, &size);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits, so a pid_t must be
  // widened first.
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(d, window);
  // Waits until the server has processed the requests; False keeps events already queued for
  // typed().
  XSync(d, False);
  return window;
}

std::string OtherApplication::typed() {
  Display* d = connection_->display;
  // XNextEvent blocks on an empty queue, so it is called only while XPending reports events.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type != KeyPress) continue;
    char text[16];
    KeySym symbol = 0;
    const int length = XLookupString(&event.xkey, text, sizeof text, &symbol, nullptr);
    // The text has no terminating null, and keys such as Shift give length 0. Text adds up across
    // calls: "ke", then "ys", returns "keys".
    if (length > 0) typed_.append(text, static_cast<std::size_t>(length));
  }
  return typed_;
}

}  // namespace PellixTesting
