#include "lib/stdout_lines.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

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
// Lines come in bursts (two for every file of a batch of small files): once
// it has written, the writer lets the next ones gather this long, so that
// neither it nor the threads that print pay a wake-up for every line.
constexpr auto kGatherTime = std::chrono::microseconds(200);

// A lambda, so that the search for one inlines it.
constexpr auto is_control = [](char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
};

// Device, file and batch names, texts and error texts come from outside:
// with their controls escaped no such text can start a line of its own or
// put a carriage return on the output.
std::string output_form(std::string_view line) {
  std::string buf = escape_controls(line);
  buf.push_back('\n');
  return buf;
}

std::string output_form(std::string&& line) {
  if (std::any_of(line.begin(), line.end(), is_control)) return output_form(std::string_view(line));
  line.push_back('\n');
  return std::move(line);
}

// Never destroyed: the detached writer and the core's threads use it until
// the process ends.
LineQueue& stdout_queue() {
  static LineQueue* queue = new LineQueue(kStdoutQueueBytes, kStdoutQueueLines);
  return *queue;
}

// Writes the lines in order, as many in one call as standard output takes.
void write_all(const std::vector<std::string>& lines) {
  std::vector<iovec> parts;
  parts.reserve(lines.size());
  for (const auto& line : lines) {
    if (!line.empty()) parts.push_back(iovec{const_cast<char*>(line.data()), line.size()});
  }
  std::size_t next = 0;
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
    const ssize_t n = ::writev(STDOUT_FILENO, parts.data() + next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal("standard output failed: " + errno_text(n < 0 ? errno : EIO));
    auto done = static_cast<std::size_t>(n);
    while (next < parts.size() && done >= parts[next].iov_len) done -= parts[next++].iov_len;
    if (done > 0) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + done;
      parts[next].iov_len -= done;
    }
  }
}

[[noreturn]] void stdout_writer_loop(LineQueue& queue) {
  for (;;) {
    write_all(queue.pop_all());
    if (const std::size_t dropped = queue.take_dropped_when_idle()) {
      log_warn(log_target::lib, "standard output fell behind: {} lines were dropped", dropped);
    }
    std::this_thread::sleep_for(kGatherTime);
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

std::vector<std::string> LineQueue::pop_all() {
  MutexLock lock(mutex_);
  while (lines_.empty()) ready_.wait(lock);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (auto& waiting : lines_) out.push_back(std::move(waiting.text));
  lines_.clear();
  bytes_ = 0;
  statistics_ = 0;
  return out;
}

std::size_t LineQueue::take_dropped_when_idle() {
  MutexLock lock(mutex_);
  if (!lines_.empty()) return 0;
  return std::exchange(dropped_, 0);
}

void print_line(std::string_view line, LineKind kind) { stdout_queue().push(output_form(line), kind); }

void print_line(std::string&& line, LineKind kind) { stdout_queue().push(output_form(std::move(line)), kind); }

void start_stdout_writer(const std::vector<std::string>& first) {
  std::vector<std::string> lines;
  lines.reserve(first.size());
  for (const auto& line : first) lines.push_back(output_form(line));
  LineQueue& queue = stdout_queue();
  queue.push_front(std::move(lines));
  if (!spawn_detached("stdout-writer", [&queue] { stdout_writer_loop(queue); }).ok()) fatal("failed to spawn thread");
}

}  // namespace merovane
