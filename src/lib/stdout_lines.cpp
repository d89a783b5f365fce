#include "lib/stdout_lines.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Never destroyed: the detached writer and the core's threads use it until
// the process ends.
LineQueue& stdout_queue() {
  static LineQueue* queue = new LineQueue(kStdoutQueueBytes, kStdoutQueueLines);
  return *queue;
}

[[noreturn]] void stdout_writer_loop(LineQueue& queue) {
  run_line_writer(
      queue, STDOUT_FILENO, kGatherTime,
      [](int err) -> bool { fatal("standard output failed: " + errno_text(err)); },
      [](std::size_t dropped) {
        log_warn(log_target::lib, "standard output fell behind: {} lines were dropped", dropped);
      });
}

}  // namespace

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
