#include "lib/stdout_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
// The writer keeps the room of what it wrote up to this size for the lines
// that follow; a larger text (a reader that fell behind) is let go.
constexpr std::size_t kKeptRoom = std::size_t{64} << 10;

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

// Never destroyed: the detached writer and the core's threads use it until
// the process ends.
LineQueue& stdout_queue() {
  static LineQueue* queue = new LineQueue(kStdoutQueueBytes, kStdoutQueueLines);
  return *queue;
}

// Writes the lines, all of them, in order.
void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal("standard output failed: " + errno_text(n < 0 ? errno : EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void stdout_writer_loop(LineQueue& queue) {
  std::string text;
  for (;;) {
    queue.pop_all(text);
    write_all(text);
    if (text.capacity() > kKeptRoom) std::string().swap(text);
    if (const std::size_t dropped = queue.take_dropped_when_idle()) {
      log_warn(log_target::lib, "standard output fell behind: {} lines were dropped", dropped);
    }
    std::this_thread::sleep_for(kGatherTime);
  }
}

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
  return line;
}

void LineQueue::forget_all() {
  lines_.clear();
  statistics_ = 0;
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
  forget_all();
  return out;
}

void LineQueue::pop_all(std::string& text) {
  MutexLock lock(mutex_);
  while (lines_.empty()) ready_.wait(lock);
  text.clear();
  text.swap(text_);
  forget_all();
}

std::size_t LineQueue::take_dropped_when_idle() {
  MutexLock lock(mutex_);
  if (!lines_.empty()) return 0;
  return std::exchange(dropped_, 0);
}

void print_line(std::string_view line, LineKind kind) {
  if (std::any_of(line.begin(), line.end(), is_control)) {
    stdout_queue().push(escape_controls(line), kind, "\n");
  } else {
    stdout_queue().push(line, kind, "\n");
  }
}

void start_stdout_writer(const std::vector<std::string>& first) {
  std::vector<std::string> lines;
  lines.reserve(first.size());
  for (const auto& line : first) lines.push_back(output_form(line));
  LineQueue& queue = stdout_queue();
  queue.push_front(std::move(lines));
  if (!spawn_detached("stdout-writer", [&queue] { stdout_writer_loop(queue); }).ok()) fatal("failed to spawn thread");
}

}  // namespace merovane
