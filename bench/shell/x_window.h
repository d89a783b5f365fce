#pragma once

#include <optional>
#include <string>

namespace merovane::bench {

// A connection to an X display, kept apart from the benchmark's own code
// (Xlib's macros clash with ordinary names).
class XDisplay {
 public:
  explicit XDisplay(const std::string& name);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The top-level window whose name is `title`, if one is mapped.
  std::optional<unsigned long> find_window(const std::string& title);
  // How many colours a row of the window shows from x = 0 to `width`, at
  // height `y`; 0 while nothing can be read there.
  int colours_in_row(unsigned long window, int y, int width);
  // Takes the window off the screen as a window manager minimising it does;
  // GTK then counts it as iconified.
  void unmap(unsigned long window);

 private:
  void* display_ = nullptr;
};

}  // namespace merovane::bench
