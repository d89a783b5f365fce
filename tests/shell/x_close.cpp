/*
 * Each function opens its own X connection, sends one request about the window and disconnects, so
 * nothing is kept between calls. A true result means the request was sent, not that the window
 * closed or changed size.
 */
#include "x_close.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest; kept apart here.
#include <X11/Xlib.h>

namespace merovane::testkit {

bool request_close(const std::string& display, unsigned long window) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the X server delivers the event to the client that created the
  // window.
  XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
  return true;
}

bool request_size(const std::string& display, unsigned long window, int width, int height) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  XResizeWindow(x, window, static_cast<unsigned int>(width), static_cast<unsigned int>(height));
  XFlush(x);
  XCloseDisplay(x);
  return true;
}

}  // namespace merovane::testkit
