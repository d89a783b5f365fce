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

// Unloads every module an earlier run left behind (after a crash, say) and
// gives back the default output that run's speaker had taken. Modules whose
// owner mark a live process other than this one holds are left alone, so a
// second start never breaks a running one; this process's own modules are
// removed too (the window's exit). Failures are ignored: with no tool or no
// server there is nothing to clean. Without the ModuleMarkGuard (its folder
// refused, or held elsewhere past its wait) nothing is unloaded and a
// warning says why. Called at start-up of both run modes
// (the window mode once it knows it is the only instance) and at the
// window's exit.
void unload_stale_modules();

}  // namespace merovane
