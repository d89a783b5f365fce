#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "wire/handshake_records.h"

namespace merovane {

// The connected phone and its media state, kept in CoreState and sent with
// the "session" event. Copied whole whenever it leaves its lock.
struct SessionInfo {
  std::string device_id;
  std::string device_name;  // "Phone" when the Hello named none
  std::string model;
  std::string app_version;
  std::string address;       // the phone's IP address, without the port
  std::uint64_t since_ms = 0;  // wall clock, milliseconds since the epoch
  std::optional<StreamConfig> config;  // none until the first StreamConfig
  std::optional<std::string> mic_device;
  std::optional<std::string> mic_error;
  std::optional<std::string> speaker_device;
  std::optional<std::string> speaker_error;
  std::optional<json::Value> phone_status;  // the last PhoneStatus as parsed
};

// The record as JSON: the twelve keys in declaration order, empty optionals
// as null.
json::Value to_json(const SessionInfo& info);

}  // namespace merovane
