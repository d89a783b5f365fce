/*
 * Plays the source side of a drag over one X connection: the constructor claims the selection,
 * enter() sets the target and protocol version, and move(), leave() and drop() then message that
 * target. Incoming events are read only in wait_for(), so the target gets the URI list only while
 * move() or drop() is waiting. Check ok() first, then call enter() before the others, since they
 * send to the target_ it stores.
 */
#include "xdnd_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/select.h>

#include <algorithm>

namespace merovane::testkit {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

}  // namespace

XdndSource::XdndSource(const std::string& display, std::vector<std::string> uris) {
  for (const auto& u : uris) uri_list_ += u + "\r\n";
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return;
  display_ = d;
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // Owning the selection routes the target's SelectionRequest events to window_; XSync makes sure
  // the server has processed the claim before the constructor returns.
  XSetSelectionOwner(d, atom(d, "XdndSelection"), window_, CurrentTime);
  XSync(d, False);
}

XdndSource::~XdndSource() {
  if (display_ == nullptr) return;
  XDestroyWindow(dpy(display_), window_);
  XCloseDisplay(dpy(display_));
}

void XdndSource::send(const char* type, long l1, long l2, long l3, long l4) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = d;
  event.xclient.window = target_;
  event.xclient.message_type = atom(d, type);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(window_);
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(d, target_, False, NoEventMask, &event);
  XFlush(d);
}

bool XdndSource::enter(unsigned long target) {
  Display* d = dpy(display_);
  target_ = target;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, target, atom(d, "XdndAware"), 0, 1, False, XA_ATOM, &type, &format, &count, &after,
                         &data) != Success ||
      count == 0) {
    if (data != nullptr) XFree(data);
    return false;
  }
  // Xlib hands back 32-bit property items as longs, hence the cast. The lower version wins: a
  // target announcing 3 gives 3, one announcing 6 gives 5.
  version_ = std::min(5L, static_cast<long>(*reinterpret_cast<unsigned long*>(data)));
  XFree(data);
  // The version sits in the top byte, so 5 becomes 0x05000000.
  send("XdndEnter", version_ << 24, static_cast<long>(atom(d, "text/uri-list")), 0, 0);
  return true;
}

bool XdndSource::move(int x, int y, std::chrono::milliseconds timeout) {
  Display* d = dpy(display_);
  // x fills the upper 16 bits: (10, 20) is sent as 655380.
  send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime,
       static_cast<long>(atom(d, "XdndActionCopy")));
  return wait_for("XdndStatus", timeout);
}

void XdndSource::leave() { send("XdndLeave", 0, 0, 0, 0); }

bool XdndSource::drop(std::chrono::milliseconds timeout) {
  send("XdndDrop", 0, CurrentTime, 0, 0);
  return wait_for("XdndFinished", timeout);
}

bool XdndSource::wait_for(const char* type, std::chrono::milliseconds timeout) {
  Display* d = dpy(display_);
  const Atom wanted = atom(d, type);
  const Atom status = atom(d, "XdndStatus");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Events may already sit in Xlib's queue, where select() cannot see them, so XPending is asked
    // first. The 20 ms limit lets the loop recheck the deadline.
    if (XPending(d) == 0) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(ConnectionNumber(d), &fds);
      timeval tick{0, 20000};
      select(ConnectionNumber(d) + 1, &fds, nullptr, nullptr, &tick);
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == SelectionRequest) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.display = d;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      // A zero property tells the requestor it was refused; this stays for any target but
      // text/uri-list.
      reply.xselection.property = 0;
      if (request.target == atom(d, "text/uri-list")) {
        const Atom property = request.property != 0 ? request.property : request.target;
        XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uri_list_.data()), static_cast<int>(uri_list_.size()));
        reply.xselection.property = property;
      }
      XSendEvent(d, request.requestor, False, NoEventMask, &reply);
      XFlush(d);
    } else if (event.type == ClientMessage && event.xclient.message_type == wanted) {
      // Bit 0 carries the target's consent. A timed-out move() leaves the previous answer in
      // accepted_.
      if (wanted == status) accepted_ = (event.xclient.data.l[1] & 1) != 0;
      return true;
    }
  }
  return false;
}

}  // namespace merovane::testkit
