#pragma once

#include <string>
#include <vector>

namespace merovane::shell {

// What the machine offers WebKit to draw with.
struct GraphicsFacts {
  // Mesa was told to draw in software (LIBGL_ALWAYS_SOFTWARE, or a software
  // Gallium driver named in GALLIUM_DRIVER).
  bool software_forced = false;
  // The kernel drivers behind the DRM render nodes this process may open.
  std::vector<std::string> render_drivers;
};

// Reads the environment and /dev/dri (and the drivers behind its nodes in
// /sys/class/drm); no GL is started.
GraphicsFacts probe_graphics();

enum class Acceleration { Never, OnDemand };

// The web view's hardware-acceleration policy for these facts. Without a
// GPU, accelerated compositing runs the GL compositor in Mesa's software
// rasteriser on every core for each animated frame, so painting in the web
// process is far cheaper. With a GPU, compositing is entered only while the
// page asks for it (an animation or a video), and left again after.
Acceleration choose_acceleration(const GraphicsFacts& facts);

}  // namespace merovane::shell
