#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testkit/temp_dir.h"
#include "vcam/linux/video_devices.h"

namespace merovane::testing {

// A private sysfs and /dev for one test: video4linux entries with their name
// files, the module folder, and a folder for device files.
class FakeSysfs {
 public:
  FakeSysfs() {
    std::filesystem::create_directories(dir_.path() / "dev");
    sys_.sysfs_root = (dir_.path() / "sys").string();
    sys_.dev_root = (dir_.path() / "dev").string();
  }

  // A video4linux entry; a name of nullopt leaves its name file out.
  void add_entry(const std::string& entry, const std::optional<std::string>& name) {
    const auto d = std::filesystem::path(sys_.video4linux_dir()) / entry;
    std::filesystem::create_directories(d);
    if (name) std::ofstream(d / "name", std::ios::binary) << *name;
  }
  void load_module() { std::filesystem::create_directories(sys_.module_dir()); }
  // A regular file where the device file would be.
  void add_dev_file(const std::string& entry) { std::ofstream(std::filesystem::path(sys_.dev_root) / entry); }

  VcamSystem& sys() { return sys_; }
  std::string dev(const std::string& entry) const { return sys_.dev_root + "/" + entry; }

 private:
  testkit::TempDir dir_;
  VcamSystem sys_;
};

}  // namespace merovane::testing
