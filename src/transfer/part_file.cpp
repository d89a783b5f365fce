/*
 * Bytes of an incoming file collect under a temporary name and reach the final name only through a
 * rename. The calls run create(), append() as often as needed, finish(), then commit(); commit()
 * doesn't write out the buffer, so finish() has to succeed first. While committed_ is false the
 * object owns a file that abandon() must delete.
 */
#include "transfer/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "transfer/safe_names.h"

namespace merovane {

Result<PartFile> PartFile::create(const std::string& final_path) {
  const std::string first = final_path + std::string(kPartSuffix);
  std::string path = first;
  // Tries the plain name, then the numbers 2 to 9999: a.txt.merovane-part is followed by a.txt
  // (2).merovane-part. O_EXCL makes the test and the creation one step.
  for (std::uint64_t n = 2;; ++n) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return PartFile(path, UniqueFd(fd));
    if (errno != EEXIST || n > 9999) return errno_error(errno);
    path = numbered_path(first, n);
  }
}

// The source is marked committed, so its destructor leaves the file to the new owner.
PartFile::PartFile(PartFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      committed_(std::exchange(other.committed_, true)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    // Must come before path_ is overwritten, or the file held so far could no longer be deleted.
    abandon();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    buffer_ = std::move(other.buffer_);
    committed_ = std::exchange(other.committed_, true);
  }
  return *this;
}

PartFile::~PartFile() { abandon(); }

void PartFile::abandon() {
  if (committed_) return;
  committed_ = true;
  (void)finish();
  ::unlink(path_.c_str());  // a failure is ignored
}

Result<void> PartFile::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) return errno_error(EIO);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return ok_result();
}

Result<void> PartFile::append(std::span<const std::uint8_t> data) {
  if (!fd_) return errno_error(EBADF);
  // With 1,000,000 bytes held, 100,000 more would pass 1,048,576, so the held bytes are written
  // first and the new ones start an empty buffer. An exactly full buffer stays in memory.
  if (buffer_.size() + data.size() > kPartBuffer) {
    MEROVANE_TRY(write_all(buffer_));
    buffer_.clear();
  }
  // A payload as large as the buffer would only be copied to be written.
  if (data.size() >= kPartBuffer) return write_all(data);
  if (buffer_.capacity() == 0) buffer_.reserve(kPartBuffer);
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return ok_result();
}

Result<void> PartFile::finish() {
  if (!fd_) return errno_error(EBADF);
  // The result is kept rather than returned at once, so the descriptor is closed after a failed
  // write too.
  auto written = write_all(buffer_);
  buffer_.clear();
  buffer_.shrink_to_fit();
  // Some file systems (network ones) report a failed write only here.
  const int closed = ::close(fd_.release()) == 0 ? 0 : errno;
  if (!written.ok()) return written;
  if (closed != 0) return errno_error(closed);
  return ok_result();
}

Result<std::string> PartFile::commit(const std::string& final_path) {
  auto moved = rename_no_replace(path_, final_path);
  if (moved.ok()) committed_ = true;
  return moved;
}

}  // namespace merovane
