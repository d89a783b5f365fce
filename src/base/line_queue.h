#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace merovane {

// What a line is to the queue: a statistics line is the first to go when
// the queue is full, since the next one tells the same story newer.
enum class LineKind { Record, Statistics };

// The lines waiting for one output stream, bounded in bytes and in lines so
// that a reader that stops costs a fixed amount of memory. Producers never
// wait: a line that does not fit makes the oldest waiting statistics lines
// go first; when there are none left, the new line itself is dropped. The
// lines kept come out in the order they were queued. Safe for any number of
// producers and one consumer.
//
// The lines wait back to back in one text, which the consumer takes whole in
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
  // The consumer has written (or given up on) everything it took.
  void mark_written() EXCLUDES(mutex_);
  // Waits until nothing waits and the consumer has written what it took,
  // or until `deadline`; true when it got there in time.
  bool wait_written(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
  // Once nothing waits any more, the number of lines dropped since the last
  // answer that was not 0; 0 while lines still wait.
  std::size_t take_dropped_when_idle() EXCLUDES(mutex_);

 private:
  struct Waiting {
    std::size_t size;
    LineKind kind;
  };
  bool fits(std::size_t size) const REQUIRES(mutex_);
  // Everything that waited is the consumer's now.
  void hand_all_over() REQUIRES(mutex_);

  const std::size_t max_bytes_;
  const std::size_t max_lines_;
  Mutex mutex_;
  CondVar ready_;
  CondVar written_;
  std::string text_ GUARDED_BY(mutex_);           // every waiting line, oldest first
  std::vector<Waiting> lines_ GUARDED_BY(mutex_);  // their sizes in text_, in order
  std::size_t statistics_ GUARDED_BY(mutex_) = 0;  // how many of lines_ are statistics
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;
  bool in_hand_ GUARDED_BY(mutex_) = false;
};

// Writes all of `text` to `fd`; 0 once it is written, else the errno of the
// write that failed.
int write_text(int fd, std::string_view text);

// The one consumer of `queue`: writes what waits to `fd` until the process
// ends, letting the next lines gather for `gather` after each write so that
// a burst costs one wake-up. A failed write goes to `on_error` with its
// errno; while it answers false nothing more is written and the lines are
// only taken. Once the queue has emptied after drops, `on_dropped` hears how
// many lines were lost.
[[noreturn]] void run_line_writer(LineQueue& queue, int fd, std::chrono::microseconds gather,
                                  const std::function<bool(int)>& on_error,
                                  const std::function<void(std::size_t)>& on_dropped);

}  // namespace merovane
