#include "vcam/linux/vcam_setup.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/clock.h"
#include "vcam/linux/vcam_status.h"

namespace merovane {

namespace {

bool safe_label(std::string_view label) {
  // kVcamLabel has 23 characters and passes; a quote, dollar sign, backslash or line break fails,
  // which lets the scripts below quote the label plainly.
  if (label.empty() || label.size() > 31) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" -_.()").find(c) != std::string_view::npos;
  });
}

}  // namespace

std::string vcam_module_options(std::string_view label) {
  return fmt::format("devices=1 video_nr=10 card_label=\"{}\" exclusive_caps=1 max_buffers=2", label);
}

Result<std::string> vcam_setup_script(std::string_view label, bool loaded) {
  if (!safe_label(label)) return Error("unsafe device label");
  if (loaded) {
    // The closing true makes the shell exit 0 even when both adds fail, so only the status check
    // afterwards can tell.
    return fmt::format(
        "v4l2loopback-ctl add -n '{0}' -x 1 /dev/video10 2>/dev/null || "
        "v4l2loopback-ctl add -n '{0}' -x 1 2>/dev/null || true",
        label);
  }
  // The && chain writes the boot files only after modprobe succeeds. On the modprobe command the
  // shell consumes the label's double quotes and keeps it one argument; inside the single-quoted
  // echo they survive and reach the options file.
  return fmt::format(
      "modprobe v4l2loopback {0} && echo v4l2loopback > /etc/modules-load.d/merovane.conf && "
      "echo 'options v4l2loopback {0}' > /etc/modprobe.d/merovane.conf",
      vcam_module_options(label));
}

std::string exit_status_debug(const ExitStatus& status) {
  return status.signal != 0 ? std::string("None") : fmt::format("Some({})", status.code);
}

Result<std::string> setup_virtual_camera(const VcamSystem& sys) {
  if (!v4l2loopback_installed(sys)) {
    return Error("v4l2loopback is not installed. Install v4l2loopback-dkms with your package manager first.");
  }
  MEROVANE_ASSIGN_OR_RETURN(auto script, vcam_setup_script(kVcamLabel, v4l2loopback_loaded(sys)));
  ProcessSpec spec;
  spec.argv = {"pkexec", "sh", "-c", script};
  spec.search_path = sys.program_path();
  spec.in = ChildStdio::Inherit;
  spec.out = ChildStdio::Inherit;
  spec.err = ChildStdio::Inherit;
  auto child = spawn_process(spec);
  if (!child.ok()) {
    return Error(
        "Could not run pkexec. Run this in a terminal instead: sudo modprobe v4l2loopback "
        "exclusive_caps=1 card_label=\"Merovane Virtual Camera\"",
        std::move(child).take_error());
  }
  // No deadline: pkexec waits for the user to answer its password prompt.
  auto status = child->wait();
  // A child reaped elsewhere left no status to show.
  const ExitStatus end = status.ok() ? *status : ExitStatus{0, -1};
  if (!end.success()) {
    return Error(fmt::format("Setup was cancelled or failed (exit code {})", exit_status_debug(end)));
  }
  // The device node appears a moment after the module or the control tool returns.
  sleep_for(std::chrono::milliseconds(500));
  VcamStatus after = vcam_status(sys);
  if (!after.ready) return Error(std::move(after.detail));
  return std::move(after.detail);
}

}  // namespace merovane
