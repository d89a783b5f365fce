#pragma once

#include <string>

namespace merovane::testkit {

// Sends `window` what a window manager's close button sends. False when the
// display cannot be opened.
bool request_close(const std::string& display, unsigned long window);

}  // namespace merovane::testkit
