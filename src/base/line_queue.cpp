#include "base/line_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace merovane {

namespace {

// The writer keeps the room of what it wrote up to this size.
constexpr std::size_t kKeptRoom = std::size_t{64} << 10;

}  // namespace

bool LineQueue::fits(std::size_t size) const {
  return lines_.empty() || (text_.size() + size <= max_bytes_ && lines_.size() < max_lines_);
}

void LineQueue::push(std::string_view line, LineKind kind, std::string_view end) {
  const std::size_t size = line.size() + end.size();
  MutexLock lock(mutex_);
  while (!fits(size) && statistics_ > 0) {
    std::size_t at = 0;
    auto oldest = lines_.begin();
    for (; oldest->kind != LineKind::Statistics; ++oldest) at += oldest->size;
    text_.erase(at, oldest->size);
    lines_.erase(oldest);
    --statistics_;
    ++dropped_;
  }
  if (!fits(size)) {
    ++dropped_;
    return;
  }
  text_.append(line);
  text_.append(end);
  if (kind == LineKind::Statistics) ++statistics_;
  lines_.push_back(Waiting{size, kind});
  ready_.notify_one();
}

void LineQueue::push_front(std::vector<std::string> lines) {
  MutexLock lock(mutex_);
  std::string first;
  std::vector<Waiting> sizes;
  for (const auto& line : lines) {
    first += line;
    sizes.push_back(Waiting{line.size(), LineKind::Record});
  }
  text_.insert(0, first);
  lines_.insert(lines_.begin(), sizes.begin(), sizes.end());
  ready_.notify_one();
}

std::string LineQueue::pop() {
  MutexLock lock(mutex_);
  while (lines_.empty()) ready_.wait(lock);
  const Waiting next = lines_.front();
  lines_.erase(lines_.begin());
  std::string line = text_.substr(0, next.size);
  text_.erase(0, next.size);
  if (next.kind == LineKind::Statistics) --statistics_;
  in_hand_ = true;
  return line;
}

void LineQueue::hand_all_over() {
  lines_.clear();
  statistics_ = 0;
  in_hand_ = true;
}

std::vector<std::string> LineQueue::pop_all() {
  MutexLock lock(mutex_);
  while (lines_.empty()) ready_.wait(lock);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  std::size_t at = 0;
  for (const auto& waiting : lines_) {
    out.push_back(text_.substr(at, waiting.size));
    at += waiting.size;
  }
  text_.clear();
  hand_all_over();
  return out;
}

void LineQueue::pop_all(std::string& text) {
  MutexLock lock(mutex_);
  while (lines_.empty()) ready_.wait(lock);
  text.clear();
  text.swap(text_);
  hand_all_over();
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

int write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void run_line_writer(LineQueue& queue, int fd, std::chrono::microseconds gather,
                     const std::function<bool(int)>& on_error, const std::function<void(std::size_t)>& on_dropped) {
  bool writing = true;
  std::string text;
  for (;;) {
    queue.pop_all(text);
    if (writing) {
      if (const int err = write_text(fd, text); err != 0) writing = on_error(err);
    }
    // The room of what was written serves the lines that follow; that of a
    // reader that fell behind is let go.
    if (text.capacity() > kKeptRoom) std::string().swap(text);
    queue.mark_written();
    if (const std::size_t dropped = queue.take_dropped_when_idle()) on_dropped(dropped);
    std::this_thread::sleep_for(gather);
  }
}

}  // namespace merovane
