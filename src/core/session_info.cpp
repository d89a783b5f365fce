/*
 * Turns the record of a connected phone into JSON through a table that pairs each key with a
 * struct member; it is written only, with no reader here.
 */
#include "core/session_info.h"

#include "base/json_record.h"

namespace merovane {

namespace {

// The order of entries is the key order of the output, so a new member belongs at the same place
// here and in the struct. One left out still compiles but is missing from the JSON.
constexpr json::Record kSessionInfo{"SessionInfo",
                                    json::field("device_id", &SessionInfo::device_id),
                                    json::field("device_name", &SessionInfo::device_name),
                                    json::field("model", &SessionInfo::model),
                                    json::field("app_version", &SessionInfo::app_version),
                                    json::field("address", &SessionInfo::address),
                                    json::field("since_ms", &SessionInfo::since_ms),
                                    json::field("config", &SessionInfo::config),
                                    json::field("mic_device", &SessionInfo::mic_device),
                                    json::field("mic_error", &SessionInfo::mic_error),
                                    json::field("speaker_device", &SessionInfo::speaker_device),
                                    json::field("speaker_error", &SessionInfo::speaker_error),
                                    json::field("phone_status", &SessionInfo::phone_status)};

}  // namespace

// Takes no lock, so pass a copy or hold the lock that guards the record.
json::Value to_json(const SessionInfo& info) { return kSessionInfo.write(info); }

}  // namespace merovane
