#include "core/session_info.h"

namespace merovane {

json::Value session_info_to_json(const SessionInfo& info) {
  json::Value v = json::Value::record();
  v.set("device_id", info.device_id);
  v.set("device_name", info.device_name);
  v.set("model", info.model);
  v.set("app_version", info.app_version);
  v.set("address", info.address);
  v.set("since_ms", info.since_ms);
  v.set("config", info.config ? to_json(*info.config) : json::Value());
  v.set("mic_device", json::or_null(info.mic_device));
  v.set("mic_error", json::or_null(info.mic_error));
  v.set("speaker_device", json::or_null(info.speaker_device));
  v.set("speaker_error", json::or_null(info.speaker_error));
  v.set("phone_status", json::or_null(info.phone_status));
  return v;
}

}  // namespace merovane
