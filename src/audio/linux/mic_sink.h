#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace merovane {

// The virtual microphone held by a media session. Owned by one thread;
// destroying it removes the microphone from the sound server.
class MicSink {
 public:
  virtual ~MicSink() = default;
  // Hands one payload of 16-bit little-endian PCM to the microphone; the
  // payloads form one stream, so a payload may end inside a frame. Never
  // fails and never blocks: audio the sound server cannot take is dropped.
  virtual void write_pcm(std::span<const std::uint8_t> pcm) = 0;
  // The name shown as the session's microphone device.
  virtual std::string name() const = 0;
  // Why the microphone stopped working (its sound server went away, say):
  // the text logged once for this episode; none while it works.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
};

}  // namespace merovane
