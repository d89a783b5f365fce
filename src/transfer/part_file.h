#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "transfer/safe_names.h"

namespace merovane {

// Suffix of the file a received file is written to until it is complete.
inline constexpr std::string_view kPartSuffix = ".merovane-part";
static_assert(kPartSuffix.size() == kPartRoom, "received names keep room for the part-file suffix");
// Write buffer of each received file.
inline constexpr std::size_t kPartBuffer = 1048576;

// A part file being written through a 1 MiB buffer. Dropping it without
// commit() closes it and deletes the file, so no part file outlives the
// transfer that made it.
class PartFile {
 public:
  // Creates "{final}.merovane-part" beside `final`. It never truncates or
  // follows an existing entry: when that name is taken (by a file the phone
  // sent earlier, say) a numbered "... (n).merovane-part" is used instead.
  static Result<PartFile> create(const std::string& final_path);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  const std::string& path() const { return path_; }

  // Copies `data` into the buffer, emptying the buffer first when it would
  // overflow; data at least as large as the whole buffer is written straight
  // through after the buffer is emptied.
  Result<void> append(std::span<const std::uint8_t> data);

  // Writes out the buffer and closes the file; fails with the system's
  // error of the write or the close.
  Result<void> finish();

  // Moves the finished file to `final_path`, or to the next numbered name
  // when one appeared there meanwhile; never replaces. Returns the name
  // used. On failure the part file is still deleted by the destructor.
  Result<std::string> commit(const std::string& final_path);

 private:
  PartFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  Result<void> write_all(std::span<const std::uint8_t> data);
  void abandon();

  std::string path_;
  UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;
  bool committed_ = false;
};

}  // namespace merovane
