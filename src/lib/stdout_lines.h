#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/line_queue.h"

namespace merovane {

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
