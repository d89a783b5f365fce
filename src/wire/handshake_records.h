#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace merovane {

// The phone's first packet on every connection. Fields in declaration order,
// which is also the order of the array form.
struct Hello {
  std::uint32_t proto = 0;  // read, not used
  std::string device_id;    // empty: none
  std::string device_name;
  std::string model;
  std::string app_version;
  std::string pin;      // empty: none sent
  std::string purpose;  // exactly "transfer" makes a transfer connection

  bool is_transfer() const { return purpose == "transfer"; }
};

// The phone's video stream.
struct VideoCfg {
  bool enabled = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string codec;
  std::string facing;  // "screen": the phone shares its screen
  std::uint32_t rotation = 0;

  friend bool operator==(const VideoCfg&, const VideoCfg&) = default;
};

// The phone's microphone, or what it wants of the PC's audio.
struct AudioCfg {
  bool enabled = false;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 1;

  friend bool operator==(const AudioCfg&, const AudioCfg&) = default;
};

// The phone's streams, sent whenever they change.
struct StreamConfig {
  VideoCfg video;
  AudioCfg mic;
  AudioCfg speaker;

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// Read a payload (exactly one JSON value, object or array form) by the
// strict record rules; errors name "struct Hello" and so on. The Hello
// reader never puts a received value into its error text, so a PIN sent in
// the wrong form cannot reach the log.
Result<Hello> read_hello(std::span<const std::uint8_t> payload);
Result<StreamConfig> read_stream_config(std::span<const std::uint8_t> payload);

// Every record of the program has its JSON form declared once, which both
// functions follow: to_json writes the keys in declaration order, from_json
// reads by the strict record rules into a target holding the defaults.
Result<void> from_json(const json::Value& value, Hello& hello);
Result<void> from_json(const json::Value& value, VideoCfg& cfg);
Result<void> from_json(const json::Value& value, AudioCfg& cfg);
Result<void> from_json(const json::Value& value, StreamConfig& cfg);
json::Value to_json(const Hello& hello);
json::Value to_json(const VideoCfg& cfg);
json::Value to_json(const AudioCfg& cfg);
json::Value to_json(const StreamConfig& cfg);

}  // namespace merovane
