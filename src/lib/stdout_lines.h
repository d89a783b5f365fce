#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace merovane {

// What a line is to the queue: a statistics line is the first to go when
// the queue is full, since the next one tells the same story newer.
enum class LineKind { Record, Statistics };

// The lines waiting for standard output, bounded in bytes and in lines so
// that a reader that stops costs a fixed amount of memory. Producers never
// wait: a line that does not fit makes the oldest waiting statistics lines
// go first; when there are none left, the new line itself is dropped. The
// lines kept come out in the order they were queued. Safe for any number of
// producers and one consumer.
//
// The lines wait back to back in one text, which the writer takes whole in
// exchange for the one it has written: a line costs its producer a copy and
// no allocation, since both texts keep their room.
class LineQueue {
 public:
  LineQueue(std::size_t max_bytes, std::size_t max_lines) : max_bytes_(max_bytes), max_lines_(max_lines) {}
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues `line` followed by `end` as one line, or drops it (counted); also
  // counts the statistics lines dropped to make room. A line larger than the
  // whole bound is kept only when nothing else waits.
  void push(std::string_view line, LineKind kind, std::string_view end = {}) EXCLUDES(mutex_);
  // Puts `lines` ahead of everything waiting, outside the bound.
  void push_front(std::vector<std::string> lines) EXCLUDES(mutex_);
  // Waits for the next line and takes it.
  std::string pop() EXCLUDES(mutex_);
  // Waits for the next line and takes it with every line waiting behind it.
  std::vector<std::string> pop_all() EXCLUDES(mutex_);
  // The same as one text, the lines back to back; what `text` held is
  // dropped and its room kept for the lines queued next.
  void pop_all(std::string& text) EXCLUDES(mutex_);
  // Once nothing waits any more, the number of lines dropped since the last
  // answer that was not 0; 0 while lines still wait.
  std::size_t take_dropped_when_idle() EXCLUDES(mutex_);

 private:
  struct Waiting {
    std::size_t size;
    LineKind kind;
  };
  bool fits(std::size_t size) const REQUIRES(mutex_);
  void forget_all() REQUIRES(mutex_);

  const std::size_t max_bytes_;
  const std::size_t max_lines_;
  Mutex mutex_;
  CondVar ready_;
  std::string text_ GUARDED_BY(mutex_);           // every waiting line, oldest first
  std::vector<Waiting> lines_ GUARDED_BY(mutex_);  // their sizes in text_, in order
  std::size_t statistics_ GUARDED_BY(mutex_) = 0;  // how many of lines_ are statistics
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;
};

// Queues one whole line (a line feed is added) for standard output and
// returns at once: a reader that is slow or stopped never holds up the
// thread that prints. One writer thread, started by start_stdout_writer,
// writes the lines in order, each whole, so lines from several threads never
// mix. Control characters in `line` (line feeds and carriage returns
// included) are written escaped, so each line is one record that starts
// with its kind. While standard output stays full the queue keeps at most
// 1 MiB; what does not fit is dropped (statistics first), and once the
// writer has caught up it says on standard error how many lines were
// dropped. When standard output can no longer be written the program stops
// with an error.
void print_line(std::string_view line, LineKind kind = LineKind::Record);

// Starts the writer thread with `first` ahead of every line queued so far
// (which wait until then). Call once; the program stops with an error if the
// thread cannot be started.
void start_stdout_writer(const std::vector<std::string>& first);

}  // namespace merovane
