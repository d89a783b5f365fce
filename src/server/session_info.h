#pragma once

#include "base/json.h"

namespace merovane {

// The connected phone and its media state, kept in CoreState and sent with
// the "session" event.
// TODO(media session): the fields and their JSON form arrive with the media
// session.
struct SessionInfo {};

// The record as JSON, keys in declaration order.
inline json::Value session_info_to_json(const SessionInfo&) { return json::Value::record(); }

}  // namespace merovane
