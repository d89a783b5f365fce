/*
 * Turns core and window events into a name with JSON text, and that pair into a script that hands
 * both to the page. Dropped files take one step more: the tracker joins a drag's data and its
 * drop, which may come in either order, and releases the URIs once for the path conversion.
 */
#include "shell/events.h"

#include <glib.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "base/json.h"
#include "core/session_info.h"
#include "shell/glib_ptr.h"

namespace merovane::shell {

PageEvent page_event(const UiEvent& event) {
  return std::visit(
      [](const auto& e) -> PageEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ui_event::Session>) {
          return {"session", e.info ? json::to_string(to_json(*e.info)) : "null"};
        } else if constexpr (std::is_same_v<E, ui_event::PhoneStatus>) {
          return {"phone_status", json::to_string(e.status)};
        } else if constexpr (std::is_same_v<E, ui_event::Toast>) {
          return {"toast", json::quote(e.text)};
        } else if constexpr (std::is_same_v<E, ui_event::SettingsChanged>) {
          return {"settings_changed", "null"};
        } else {
          // Takes every remaining alternative, so a new event type without an event.text() stops
          // the build here. The text is passed on unquoted.
          return {"transfer", e.event.text()};
        }
      },
      event);
}

PageEvent vcam_changed_event(std::uint32_t width, std::uint32_t height) {
  json::Array size;
  size.emplace_back(width);
  size.emplace_back(height);
  return {"vcam_changed", json::to_string(json::Value(std::move(size)))};
}

PageEvent preview_event(std::string_view image) { return {"preview", json::quote(image)}; }

PageEvent files_dropped_event(const std::vector<std::string>& uris) {
  json::Array paths;
  for (const auto& uri : uris) {
    const GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    // A URI that names no local file converts to null and is left out, so the list may end up
    // shorter or empty.
    if (!path) continue;
    paths.emplace_back(std::string(path.get()));
  }
  return {"files_dropped", json::to_string(json::Value(std::move(paths)))};
}

void DropTracker::track(const void* drag) {
  if (drag == drag_) return;
  drag_ = drag;
  stage_ = Stage::Moving;
  uris_.clear();
}

// Data before the drop is kept, the latest list replacing earlier ones; data after it is returned
// at once. Empty data changes nothing, so a drop goes on waiting.
std::optional<std::vector<std::string>> DropTracker::on_data(const void* drag,
                                                             std::vector<std::string> uris) {
  track(drag);
  if (uris.empty() || stage_ == Stage::Forwarded) return std::nullopt;
  if (stage_ == Stage::Dropped) {
    stage_ = Stage::Forwarded;
    return uris;
  }
  uris_ = std::move(uris);
  return std::nullopt;
}

std::optional<std::vector<std::string>> DropTracker::on_drop(const void* drag) {
  track(drag);
  if (stage_ != Stage::Moving) return std::nullopt;
  if (uris_.empty()) {
    stage_ = Stage::Dropped;
    return std::nullopt;
  }
  stage_ = Stage::Forwarded;
  return std::exchange(uris_, {});
}

std::string event_script(const PageEvent& event) {
  // The && makes the script do nothing while the page has no handler.
  std::string script = "window.__merovaneEvent&&window.__merovaneEvent(";
  json::write_string(script, event.name);
  script += ',';
  // Quoted a second time: the handler receives JSON text as a string, so a toast hi arrives as
  // "hi" with its quotes.
  json::write_string(script, event.json);
  script += ')';
  return script;
}

}  // namespace merovane::shell
