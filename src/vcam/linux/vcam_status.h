#pragma once

#include <string>

#include "vcam/linux/video_devices.h"

namespace merovane {

// Readiness of the virtual camera for the set-up page. Fields in the order of
// their JSON keys.
struct VcamStatus {
  bool ready = false;
  std::string detail;  // what the set-up page shows
  std::string fix;     // "none", "linux_setup" or "linux_install"

  friend bool operator==(const VcamStatus&, const VcamStatus&) = default;
};

// True when the v4l2loopback module is loaded.
bool v4l2loopback_loaded(const VcamSystem& sys = {});

// True when the module is loaded, or when "modinfo v4l2loopback" (output
// discarded) exits with success; false when it fails or cannot be run.
// Blocks until modinfo ends; thread-safe.
bool v4l2loopback_installed(const VcamSystem& sys = {});

// The first device named for the product is ready with nothing to fix; any
// other device is ready but shared, with the set-up offered; with no device
// the set-up is offered when the module is installed, the package otherwise.
// Evaluated afresh on every call; thread-safe.
VcamStatus vcam_status(const VcamSystem& sys = {});

}  // namespace merovane
