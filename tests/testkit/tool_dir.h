#pragma once

#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace merovane::testkit {

// A temporary folder of stand-in programs to put on PATH: shell scripts that
// record every call's arguments before running their body, or links to the
// real tools. Removed when destroyed.
class ToolDir {
 public:
  ToolDir() : path_(dir_.str()) {}

  const std::string& path() const { return path_; }
  // A program `name` that records its arguments, then runs `body` (sh).
  void script(const std::string& name, const std::string& body);
  // `name` as a link to the real program found on `search_path`.
  void link(const std::string& name, const std::string& search_path);
  // Each recorded call of `name`, its arguments in order.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace merovane::testkit
