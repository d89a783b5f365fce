#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace merovane {

// The module indices in `module_list` ("pactl list short modules" output)
// whose line names kMicSourceName or kSpeakerSinkName anywhere: each such
// line's first field, leading white space skipped. Lines end at line feeds,
// a carriage return before one is dropped.
std::vector<std::string> stale_module_ids(std::string_view module_list);

// Unloads every module an earlier run left behind (after a crash, say).
// Failures are ignored: with no tool or no server there is nothing to clean.
// Called at start-up of both run modes and at the window's exit.
void unload_stale_modules();

}  // namespace merovane
