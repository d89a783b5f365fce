#pragma once

#include <string_view>

namespace merovane {

// Writes one whole line (a line feed is added) to standard output under the
// process's standard-output lock, so that lines from several threads never
// mix. Control characters in `line` (line feeds and carriage returns
// included) are written escaped, so each line is one record that starts
// with its kind. Standard output is often a pipe, so each line goes out at
// once. When standard output can no longer be written the program stops
// with an error.
void print_line(std::string_view line);

}  // namespace merovane
