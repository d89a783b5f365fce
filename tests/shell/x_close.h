#pragma once

#include <string>

namespace merovane::testkit {

// Sends `window` what a window manager's close button sends. False when the
// display cannot be opened.
bool request_close(const std::string& display, unsigned long window);

// Asks for `window` to take the size `width` x `height`, as a user dragging
// its edge does. False when the display cannot be opened.
bool request_size(const std::string& display, unsigned long window, int width, int height);

}  // namespace merovane::testkit
