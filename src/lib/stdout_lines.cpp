#include "lib/stdout_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace merovane {

namespace {

// About 13000 statistics lines or a few thousand event lines: seconds of a
// busy session for a reader that pauses, and a fixed cost for one that
// never comes back. The line bound keeps the search for a statistics line
// short when the lines are tiny.
constexpr std::size_t kStdoutQueueBytes = std::size_t{1} << 20;
constexpr std::size_t kStdoutQueueLines = 4096;

// Device, file and batch names, texts and error texts come from outside:
// with their controls escaped no such text can start a line of its own or
// put a carriage return on the output.
std::string output_form(std::string_view line) {
  std::string buf = escape_controls(line);
  buf.push_back('\n');
  return buf;
}

// Never destroyed: the detached writer and the core's threads use it until
// the process ends.
LineQueue& stdout_queue() {
  static LineQueue* queue = new LineQueue(kStdoutQueueBytes, kStdoutQueueLines);
  return *queue;
}

void write_all(std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal("standard output failed: " + errno_text(n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void stdout_writer_loop(LineQueue& queue) {
  for (;;) {
    write_all(queue.pop());
    if (const std::size_t dropped = queue.take_dropped_when_idle()) {
      log_warn(log_target::lib, "standard output fell behind: {} lines were dropped", dropped);
    }
  }
}

}  // namespace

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
  return std::move(next.text);
}

std::size_t LineQueue::take_dropped_when_idle() {
  MutexLock lock(mutex_);
  if (!lines_.empty()) return 0;
  return std::exchange(dropped_, 0);
}

void print_line(std::string_view line, LineKind kind) { stdout_queue().push(output_form(line), kind); }

void start_stdout_writer(const std::vector<std::string>& first) {
  std::vector<std::string> lines;
  lines.reserve(first.size());
  for (const auto& line : first) lines.push_back(output_form(line));
  LineQueue& queue = stdout_queue();
  queue.push_front(std::move(lines));
  if (!spawn_detached("stdout-writer", [&queue] { stdout_writer_loop(queue); }).ok()) fatal("failed to spawn thread");
}

}  // namespace merovane
