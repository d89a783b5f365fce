#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ui_event.h"

namespace merovane::shell {

// One event for the pages: its name and its payload as JSON text.
struct PageEvent {
  std::string name;
  std::string json;
};

PageEvent page_event(const UiEvent& event);
PageEvent vcam_changed_event(std::uint32_t width, std::uint32_t height);
PageEvent preview_event(std::string_view image);
// The local paths of dropped file:// URIs; other URIs are left out.
PageEvent files_dropped_event(const std::vector<std::string>& uris);

// The script that hands `event` to the page's listener, when the page has
// one yet. The payload travels as a string of JSON text so that the page
// parses it itself and object key order survives.
std::string event_script(const PageEvent& event);

}  // namespace merovane::shell
