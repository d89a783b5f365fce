#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "core/session_info.h"
#include "transfer/transfer_item.h"
#include "video/video_sinks.h"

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
  TransferEvent event;
};
}  // namespace ui_event

using UiEvent = std::variant<ui_event::Session, ui_event::PhoneStatus, ui_event::Toast,
                             ui_event::SettingsChanged, ui_event::Transfer>;

// The front end's event callback, beside the video's two (video_sinks.h).
// Each may be called from several threads at once; none takes a CoreState
// lock.
using EventSink = std::function<void(UiEvent)>;

}  // namespace merovane
