#pragma once

#include <dirent.h>

#include <memory>
#include <string>

namespace merovane {

// Owns an open directory stream and closes it when dropped.
class UniqueDir {
 public:
  UniqueDir() = default;
  // Opens the folder at `path`; an empty handle when it cannot (errno says why).
  explicit UniqueDir(const std::string& path) : dir_(::opendir(path.c_str())) {}

  explicit operator bool() const { return dir_ != nullptr; }
  DIR* get() const { return dir_.get(); }
  // The next entry, "." and ".." included; null at the end or on a read
  // error. Valid until the next call.
  const dirent* next() { return ::readdir(dir_.get()); }

 private:
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> dir_;
};

}  // namespace merovane
