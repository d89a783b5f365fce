#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace merovane {

// The top-level folders one incoming batch makes itself, and the paths it
// has used below them. Such a folder's name was free when the batch chose
// it, so nothing lies below it but what the batch put there: a file's final
// name there needs no look-up in the file system unless the batch used that
// path before. Used paths go into a fixed filter of 65536 bits, which may
// now and then call a path used that was not; that only costs the look-up
// it would have saved, never a taken name. Owned by the receive loop.
class MadeFolders {
 public:
  // `folder` (receive folder joined with a top-level name) was chosen free.
  void made(const std::string& folder);
  // True when `path`, below `folder`, surely names nothing: `folder` was
  // made by the batch and the batch has not used `path`.
  bool surely_free(const std::string& folder, const std::string& path) const;
  // The batch places a file at `path`.
  void use(const std::string& path);

 private:
  std::unordered_set<std::string> folders_;
  std::vector<std::uint64_t> used_;  // the filter, made at the first use
};

}  // namespace merovane
