/*
 * Works out whether a virtual camera is ready and which remedy to offer, going from the best case
 * to the worst: a device with the product's name, another device, the module installed, nothing.
 * vcam_status starts modinfo only when no device is listed and the module is not loaded.
 */
#include "vcam/linux/vcam_status.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/process.h"

namespace merovane {

bool v4l2loopback_loaded(const VcamSystem& sys) {
  struct stat st {};
  return ::stat(sys.module_dir().c_str(), &st) == 0;
}

bool v4l2loopback_installed(const VcamSystem& sys) {
  if (v4l2loopback_loaded(sys)) return true;
  ProcessSpec spec;
  spec.argv = {"modinfo", "v4l2loopback"};
  spec.search_path = sys.program_path();
  // It reads a local file; a run this long is a wedged system, not an answer.
  spec.timeout = std::chrono::seconds(5);
  auto run = run_process(spec);
  // A modinfo that cannot start, times out or fails counts as not installed.
  return run.ok() && !run->timed_out && run->status.success();
}

VcamStatus vcam_status(const VcamSystem& sys) {
  const auto devices = list_video_devices(sys);
  for (const auto& d : devices) {
    if (named_for_product(d)) {
      return {true, fmt::format("{} ({})", d.name, d.path), "none"};
    }
  }
  if (!devices.empty()) {
    // The list is sorted, so this is also the device open_v4l2_output tries first.
    const auto& d = devices.front();
    return {true, fmt::format("{} ({}) - shared v4l2loopback device", d.name, d.path), "linux_setup"};
  }
  if (v4l2loopback_installed(sys)) {
    return {false, "v4l2loopback is installed but not loaded", "linux_setup"};
  }
  return {false,
          "v4l2loopback is not installed. Install the package v4l2loopback-dkms (Ubuntu/Debian/Arch) "
          "or akmod-v4l2loopback (Fedora), then press Set up.",
          "linux_install"};
}

}  // namespace merovane
