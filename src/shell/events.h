#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ui_event.h"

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

// Which URIs of a drag to forward, and when. WebKit asks for a drag's data
// while it moves and again after the drop, and the drop may come before or
// after the data; each drag's files are forwarded once, on its drop only.
// A drag is known by an identity the caller keeps unique while tracked.
class DropTracker {
 public:
  // Data offered by `drag`; the URIs to forward now, if any.
  std::optional<std::vector<std::string>> on_data(const void* drag, std::vector<std::string> uris);
  // `drag` was dropped; the URIs to forward now, if any.
  std::optional<std::vector<std::string>> on_drop(const void* drag);
 private:
  void track(const void* drag);

  enum class Stage { Moving, Dropped, Forwarded };
  const void* drag_ = nullptr;
  Stage stage_ = Stage::Moving;
  std::vector<std::string> uris_;
};

// The script that hands `event` to the page's listener, when the page has
// one yet. The payload travels as a string of JSON text so that the page
// parses it itself and object key order survives.
std::string event_script(const PageEvent& event);

}  // namespace merovane::shell
