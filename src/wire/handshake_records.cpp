#include "wire/handshake_records.h"

#include <string_view>

#include "base/json_record.h"

namespace merovane {

namespace {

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
  return "value";
}

// A text field whose value must never be echoed: the PIN.
json::RecordReader::Reader secret_text(std::string& out) {
  return [&out](const json::Value& v) -> Result<void> {
    if (!v.is_string()) return Error(std::string("invalid type: ") + std::string(type_word(v)) + ", expected a string");
    out = v.as_string();
    return {};
  };
}

json::RecordReader video_reader(VideoCfg& c) {
  json::RecordReader r("VideoCfg");
  r.field("enabled", c.enabled)
      .field("width", c.width)
      .field("height", c.height)
      .field("fps", c.fps)
      .field("codec", c.codec)
      .field("facing", c.facing)
      .field("rotation", c.rotation);
  return r;
}

json::RecordReader audio_reader(AudioCfg& c) {
  json::RecordReader r("AudioCfg");
  r.field("enabled", c.enabled).field("rate", c.rate).field("channels", c.channels);
  return r;
}

}  // namespace

Result<Hello> read_hello(std::span<const std::uint8_t> payload) {
  auto value = json::parse(as_text(payload));
  if (!value.ok()) return std::move(value).take_error();
  if (!value->is_object() && !value->is_array()) {
    return Error(std::string("invalid type: ") + std::string(type_word(*value)) + ", expected struct Hello");
  }
  Hello h;
  json::RecordReader r("Hello");
  r.field("proto", h.proto)
      .field("device_id", h.device_id)
      .field("device_name", h.device_name)
      .field("model", h.model)
      .field("app_version", h.app_version)
      .custom("pin", secret_text(h.pin))
      .field("purpose", h.purpose);
  MEROVANE_TRY(r.read(*value));
  return h;
}

Result<StreamConfig> read_stream_config(std::span<const std::uint8_t> payload) {
  StreamConfig c;
  json::RecordReader r("StreamConfig");
  r.custom("video", [&c](const json::Value& v) { return video_reader(c.video).read(v); })
      .custom("mic", [&c](const json::Value& v) { return audio_reader(c.mic).read(v); })
      .custom("speaker", [&c](const json::Value& v) { return audio_reader(c.speaker).read(v); });
  MEROVANE_TRY(json::read_record_text(as_text(payload), r));
  return c;
}

json::Value to_json(const VideoCfg& cfg) {
  json::Value v = json::Value::record();
  v.set("enabled", cfg.enabled);
  v.set("width", cfg.width);
  v.set("height", cfg.height);
  v.set("fps", cfg.fps);
  v.set("codec", cfg.codec);
  v.set("facing", cfg.facing);
  v.set("rotation", cfg.rotation);
  return v;
}

json::Value to_json(const AudioCfg& cfg) {
  json::Value v = json::Value::record();
  v.set("enabled", cfg.enabled);
  v.set("rate", cfg.rate);
  v.set("channels", static_cast<unsigned>(cfg.channels));
  return v;
}

json::Value to_json(const StreamConfig& cfg) {
  json::Value v = json::Value::record();
  v.set("video", to_json(cfg.video));
  v.set("mic", to_json(cfg.mic));
  v.set("speaker", to_json(cfg.speaker));
  return v;
}

}  // namespace merovane
