#pragma once

#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"
#include "vcam/linux/video_devices.h"

namespace merovane {

// The name the set-up gives the device it creates.
inline constexpr std::string_view kVcamLabel = "Merovane Virtual Camera";

// The v4l2loopback options of the set-up: one device, /dev/video10, carrying
// `label`, announcing only the side in use, two buffers (more crashed the
// 0.12 driver with a write() writer).
std::string vcam_module_options(std::string_view label);

// The root shell script of the set-up: with the module loaded, add a labelled
// device (as /dev/video10, else any number) and never fail; otherwise load the
// module and keep it and its options in /etc/modules-load.d/merovane.conf and
// /etc/modprobe.d/merovane.conf. The label goes into the script between
// quotes, so one that could end them (or that the kernel's parameter parser
// would cut) is refused: only ASCII letters, digits, space and "-_.()",
// 1 to 31 characters (the size of a V4L2 card name).
Result<std::string> vcam_setup_script(std::string_view label, bool module_loaded);

// How the set-up error shows pkexec's end: "Some(code)" for an exit status,
// "None" when a signal ended it.
std::string exit_status_debug(const ExitStatus& status);

// Runs the set-up script through "pkexec sh -c" (standard streams inherited)
// and waits for it, as long as the user takes with the privilege prompt.
// Success: the detail of the ready status 500 ms later. Errors: the module is
// not installed, pkexec cannot be run, it ends unsuccessfully, or the status
// afterwards is not ready (its detail). Run it on a blocking worker.
Result<std::string> setup_virtual_camera(const VcamSystem& sys = {});

}  // namespace merovane
