/*
 * Removes sound-server modules that carry this program's device names. stale_module_ids picks the
 * matching lines out of pactl's text and keeps their indices; unload_stale_modules looks up the
 * owner of each, then unloads it unless that owner is live elsewhere. The guard stays in scope
 * from before the listing until the last mark is removed.
 */
#include "audio/linux/stale_modules.h"

#include "audio/linux/module_owner.h"
#include "audio/linux/pactl.h"
#include "audio/linux/sound_names.h"
#include "base/log.h"

namespace merovane {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string first_field(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  std::size_t end = i;
  while (end < line.size() && !blank(line[end])) ++end;
  // For "  12\tmodule-x", i stops at 2 and end at 4, giving "12"; a line of blanks gives an empty
  // string.
  return std::string(line.substr(i, end - i));
}

}  // namespace

std::vector<std::string> stale_module_ids(std::string_view module_list) {
  std::vector<std::string> ids;
  while (!module_list.empty()) {
    const std::size_t lf = module_list.find('\n');
    std::string_view line = module_list.substr(0, lf);
    // npos + 1 wraps to 0, so without this test a last line lacking its line feed would come back
    // whole and the loop would never end.
    module_list = lf == std::string_view::npos ? std::string_view{} : module_list.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(kMicSourceName) == std::string_view::npos &&
        line.find(kSpeakerSinkName) == std::string_view::npos) {
      continue;
    }
    if (auto id = first_field(line); !id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

void unload_stale_modules() {
  ModuleMarkGuard guard;
  // Unguarded, a module another instance has just loaded could look stale.
  if (!guard.held()) {
    log_warn(log_target::audio, "sound devices of earlier runs left alone: {}", guard.error());
    return;
  }
  auto list = run_pactl({"list", "short", "modules"});
  if (!list.ok()) return;
  for (const auto& id : stale_module_ids(*list)) {
    const ModuleOwner owner = module_owner(id);
    // Leaves the mark in place too, since its owner still relies on it.
    if (owner.live_elsewhere) continue;
    (void)run_pactl({"unload-module", id});
    // Once the sink is gone the server has picked some other default; the
    // one the user had before the crash goes back.
    if (owner.restore_sink && *owner.restore_sink != kSpeakerSinkName) {
      (void)run_pactl({"set-default-sink", *owner.restore_sink});
    }
    remove_module_mark(id);
  }
}

}  // namespace merovane
