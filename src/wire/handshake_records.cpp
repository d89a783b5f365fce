#include "wire/handshake_records.h"

#include <string_view>

#include "base/json_record.h"

namespace merovane {

namespace {

// Only a view: the payload must outlive the result, and its bytes are neither copied nor checked
// here.
std::string_view as_text(std::span<const std::uint8_t> payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// The JSON type of a value without the value itself.
std::string_view type_word(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return "boolean";
    case json::Type::Number: return "number";
    case json::Type::String: return "string";
    case json::Type::Array: return "sequence";
    case json::Type::Object: return "map";
  }
  // Reached only for a type outside the six above. The switch has no default, so a compiler can
  // warn when an enumerator is added.
  return "value";
}

// A text field whose value must never be echoed in a read error: the PIN.
struct SecretText {
  json::Value write(const std::string& text) const { return text; }
  Result<void> read(const json::Value& v, std::string& out) const {
    // Names the JSON type and nothing else: a PIN sent as the number 1234 gives "invalid type:
    // number, expected a string", without the digits.
    if (!v.is_string()) return Error(std::string("invalid type: ") + std::string(type_word(v)) + ", expected a string");
    out = v.as_string();
    return {};
  }
};

// Moving a line here changes both the key order written and the positions in the array form.
constexpr json::Record kHello{"Hello",
                              json::field("proto", &Hello::proto),
                              json::field("device_id", &Hello::device_id),
                              json::field("device_name", &Hello::device_name),
                              json::field("model", &Hello::model),
                              json::field("app_version", &Hello::app_version),
                              json::field("pin", &Hello::pin, SecretText{}),
                              json::field("purpose", &Hello::purpose)};

constexpr json::Record kVideoCfg{"VideoCfg",
                                 json::field("enabled", &VideoCfg::enabled),
                                 json::field("width", &VideoCfg::width),
                                 json::field("height", &VideoCfg::height),
                                 json::field("fps", &VideoCfg::fps),
                                 json::field("codec", &VideoCfg::codec),
                                 json::field("facing", &VideoCfg::facing),
                                 json::field("rotation", &VideoCfg::rotation)};

constexpr json::Record kAudioCfg{"AudioCfg",
                                 json::field("enabled", &AudioCfg::enabled),
                                 json::field("rate", &AudioCfg::rate),
                                 json::field("channels", &AudioCfg::channels)};

// mic and speaker have the same type, so swapping their member pointers would still compile.
constexpr json::Record kStreamConfig{"StreamConfig",
                                     json::field("video", &StreamConfig::video),
                                     json::field("mic", &StreamConfig::mic),
                                     json::field("speaker", &StreamConfig::speaker)};

}  // namespace

Result<void> from_json(const json::Value& value, Hello& hello) { return kHello.read(value, hello); }
Result<void> from_json(const json::Value& value, VideoCfg& cfg) { return kVideoCfg.read(value, cfg); }
Result<void> from_json(const json::Value& value, AudioCfg& cfg) { return kAudioCfg.read(value, cfg); }
Result<void> from_json(const json::Value& value, StreamConfig& cfg) { return kStreamConfig.read(value, cfg); }

json::Value to_json(const Hello& hello) { return kHello.write(hello); }
json::Value to_json(const VideoCfg& cfg) { return kVideoCfg.write(cfg); }
json::Value to_json(const AudioCfg& cfg) { return kAudioCfg.write(cfg); }
json::Value to_json(const StreamConfig& cfg) { return kStreamConfig.write(cfg); }

Result<Hello> read_hello(std::span<const std::uint8_t> payload) {
  MEROVANE_ASSIGN_OR_RETURN(auto value, json::parse(as_text(payload)));
  if (!value.is_object() && !value.is_array()) {
    return Error(std::string("invalid type: ") + std::string(type_word(value)) + ", expected struct Hello");
  }
  return json::read<Hello>(value);
}

Result<StreamConfig> read_stream_config(std::span<const std::uint8_t> payload) {
  MEROVANE_ASSIGN_OR_RETURN(auto value, json::parse(as_text(payload)));
  return json::read<StreamConfig>(value);
}

}  // namespace merovane
