/*
 * Finds a window by title, samples its pixels and unmaps it from outside its process, over Xlib.
 * The id from the title search feeds the other two calls. All share the connection the constructor
 * opens, so ok() must hold before any of them.
 */
#include "x_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <set>

namespace merovane::bench {
namespace {

// A window that is not mapped yet, or gone, answers with an error that
// would otherwise end the process.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

Display* dpy(void* d) { return static_cast<Display*>(d); }

}  // namespace

XDisplay::XDisplay(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
  // The handler is process-wide and outlives this object.
  XSetErrorHandler(ignore_errors);
}

XDisplay::~XDisplay() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

std::optional<unsigned long> XDisplay::find_window(const std::string& title) {
  Display* d = dpy(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    // A child can vanish after the tree query; it is then skipped, as an unmapped one is.
    if (XGetWindowAttributes(d, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

int XDisplay::colours_in_row(unsigned long window, int y, int width) {
  Display* d = dpy(display_);
  XImage* image = XGetImage(d, window, 0, y, static_cast<unsigned int>(width), 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  std::set<unsigned long> colours;
  // Counts distinct pixel values: a row of one flat colour gives 1, however wide.
  for (int x = 0; x < width; ++x) colours.insert(XGetPixel(image, x, 0));
  XDestroyImage(image);
  return static_cast<int>(colours.size());
}

void XDisplay::unmap(unsigned long window) {
  Display* d = dpy(display_);
  XUnmapWindow(d, window);
  // Xlib buffers requests; unflushed, this one could still be waiting while the caller sleeps.
  XFlush(d);
}

}  // namespace merovane::bench
