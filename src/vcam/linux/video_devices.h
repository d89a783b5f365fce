#pragma once

#include <optional>
#include <string>
#include <vector>

namespace merovane {

// Where the virtual-camera code looks for the kernel's view and for programs.
// The defaults are the running system; tests point them at fake folders.
struct VcamSystem {
  // Holds devices/virtual/video4linux and module/v4l2loopback.
  std::string sysfs_root = "/sys";
  // Where the device files named by sysfs entries live.
  std::string dev_root = "/dev";
  // ':'-separated folders searched for "modinfo" and "pkexec"; none means
  // PATH followed by /usr/sbin and /sbin, where Debian keeps modinfo out of a
  // desktop user's PATH.
  std::optional<std::string> search_path;

  std::string video4linux_dir() const { return sysfs_root + "/devices/virtual/video4linux"; }
  std::string module_dir() const { return sysfs_root + "/module/v4l2loopback"; }
  std::string program_path() const;
};

// One candidate device.
struct VideoDevice {
  std::string path;  // dev_root + "/" + the sysfs entry's name, e.g. /dev/video10
  std::string name;  // the kernel's name for it, trimmed; empty when unreadable

  friend bool operator==(const VideoDevice&, const VideoDevice&) = default;
};

// The video4linux entries named video*, in device_order (equal devices keep
// the directory's order). An unreadable folder gives no devices; an unreadable
// or non-UTF-8 name file an empty name. Reads sysfs afresh on every call;
// thread-safe.
std::vector<VideoDevice> list_video_devices(const VcamSystem& sys = {});

// Whether the device's name contains the product word "Merovane".
bool named_for_product(const VideoDevice& d);

// Whether `a` comes before `b`: a device whose name contains "Merovane" comes
// before one whose name does not; otherwise the paths compare component by
// component, byte by byte (/dev/video10 before /dev/video2).
bool device_order(const VideoDevice& a, const VideoDevice& b);

}  // namespace merovane
