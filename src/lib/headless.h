#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/core_state.h"
#include "core/ui_event.h"

namespace merovane {

// The window-less mode: prints PORT, PIN and QR once, a STATS line every
// second and a line per core event; takes "text " and "send " commands from
// standard input. Never returns; start-up failure ends the process with
// "start: {error}".
[[noreturn]] void run_headless();

// The window-less callbacks.
void print_ui_event(UiEvent event);
void print_vcam(std::uint32_t width, std::uint32_t height);
PreviewSink make_count_preview(std::shared_ptr<std::atomic<std::uint64_t>> counter);

// Appends the line a core event prints to `line`; nothing for events that
// print nothing.
void write_ui_event_line(std::string& line, const UiEvent& event);

// Runs one trimmed command line; returns the echo line, or empty when the
// line is not a command.
std::string run_stdin_command(CoreState& core, std::string_view line);

// Reads commands from `fd` until end of input or a read error; a line that
// is not UTF-8 text is skipped with a warning.
void stdin_command_loop(const std::shared_ptr<CoreState>& core, int fd);

// The statistics line of the window-less mode.
std::string stats_line(CoreState& core, std::uint64_t previews);

}  // namespace merovane
