#include "base/line_queue.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

namespace merovane {

bool LineQueue::fits(std::size_t size) const {
  return lines_.empty() || (bytes_ + size <= max_bytes_ && lines_.size() < max_lines_);
}

void LineQueue::push(std::string line, LineKind kind) {
  MutexLock lock(mutex_);
  while (!fits(line.size()) && statistics_ > 0) {
    const auto oldest = std::find_if(lines_.begin(), lines_.end(),
                                     [](const Waiting& w) { return w.kind == LineKind::Statistics; });
    bytes_ -= oldest->text.size();
    lines_.erase(oldest);
    --statistics_;
    ++dropped_;
  }
  if (!fits(line.size())) {
    ++dropped_;
    return;
  }
  bytes_ += line.size();
  if (kind == LineKind::Statistics) ++statistics_;
  lines_.push_back(Waiting{std::move(line), kind});
  ready_.notify_one();
}

void LineQueue::push_front(std::vector<std::string> lines) {
  MutexLock lock(mutex_);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    bytes_ += it->size();
    lines_.push_front(Waiting{std::move(*it), LineKind::Record});
  }
  ready_.notify_one();
}

std::string LineQueue::pop() {
  MutexLock lock(mutex_);
  while (lines_.empty()) ready_.wait(lock);
  Waiting next = std::move(lines_.front());
  lines_.pop_front();
  bytes_ -= next.text.size();
  if (next.kind == LineKind::Statistics) --statistics_;
  in_hand_ = true;
  return std::move(next.text);
}

std::vector<std::string> LineQueue::pop_all() {
  MutexLock lock(mutex_);
  while (lines_.empty()) ready_.wait(lock);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (auto& waiting : lines_) out.push_back(std::move(waiting.text));
  lines_.clear();
  bytes_ = 0;
  statistics_ = 0;
  in_hand_ = true;
  return out;
}

void LineQueue::mark_written() {
  MutexLock lock(mutex_);
  in_hand_ = false;
  if (lines_.empty()) written_.notify_all();
}

bool LineQueue::wait_written(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  while (!lines_.empty() || in_hand_) {
    if (written_.wait_until(lock, deadline) == std::cv_status::timeout) return lines_.empty() && !in_hand_;
  }
  return true;
}

std::size_t LineQueue::take_dropped_when_idle() {
  MutexLock lock(mutex_);
  if (!lines_.empty()) return 0;
  return std::exchange(dropped_, 0);
}

int write_lines(int fd, const std::vector<std::string>& lines) {
  std::vector<iovec> parts;
  parts.reserve(lines.size());
  for (const auto& line : lines) {
    if (!line.empty()) parts.push_back(iovec{const_cast<char*>(line.data()), line.size()});
  }
  std::size_t next = 0;
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
    const ssize_t n = ::writev(fd, parts.data() + next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    auto done = static_cast<std::size_t>(n);
    while (next < parts.size() && done >= parts[next].iov_len) done -= parts[next++].iov_len;
    if (done > 0) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + done;
      parts[next].iov_len -= done;
    }
  }
  return 0;
}

void run_line_writer(LineQueue& queue, int fd, std::chrono::microseconds gather,
                     const std::function<bool(int)>& on_error, const std::function<void(std::size_t)>& on_dropped) {
  bool writing = true;
  for (;;) {
    const std::vector<std::string> lines = queue.pop_all();
    if (writing) {
      if (const int err = write_lines(fd, lines); err != 0) writing = on_error(err);
    }
    queue.mark_written();
    if (const std::size_t dropped = queue.take_dropped_when_idle()) on_dropped(dropped);
    std::this_thread::sleep_for(gather);
  }
}

}  // namespace merovane
