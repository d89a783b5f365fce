#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "server/session_info.h"

namespace merovane {

// Core events for a front end, passed by value.
namespace ui_event {
// A media session started or changed (present), or ended (none).
struct Session {
  std::optional<SessionInfo> info;
};
// The phone's status object exactly as parsed.
struct PhoneStatus {
  json::Value status;
};
// A short message for the user.
struct Toast {
  std::string text;
};
// The stored settings changed behind the user interface's back.
struct SettingsChanged {};
// A transfer event: an object whose "kind" is "link", "item" or "message".
struct Transfer {
  json::Value event;
};
}  // namespace ui_event

using UiEvent = std::variant<ui_event::Session, ui_event::PhoneStatus, ui_event::Toast,
                             ui_event::SettingsChanged, ui_event::Transfer>;

// The three front-end callbacks. Each may be called from several threads at
// once; none takes a CoreState lock.
using EventSink = std::function<void(UiEvent)>;
// Takes a preview picture as "data:image/jpeg;base64,..." text.
using PreviewSink = std::function<void(const std::string&)>;
// Takes the size of the virtual camera that was just opened.
using VcamSink = std::function<void(std::uint32_t width, std::uint32_t height)>;

}  // namespace merovane
