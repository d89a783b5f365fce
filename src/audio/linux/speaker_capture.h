#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace merovane {

// Every chunk of PC audio sent to the phone: 480 frames of s16le stereo at
// 48000 Hz, 10 ms, so every SpeakerAudio payload has the same length.
inline constexpr std::size_t kSpeakerChunkBytes = 1920;

// Offers one chunk to the session without waiting (a full queue drops it).
// Returns false once the session's queue is gone for good. Called on thread
// "speaker-capture".
using SpeakerChunkSink = std::function<bool(std::vector<std::uint8_t>)>;

// A running capture of the PC's audio held by a media session. Owned by one
// thread; destroying it stops the recording, gives the previous default
// output back and removes the sink.
class SpeakerCapture {
 public:
  virtual ~SpeakerCapture() = default;
  // Shown as the session's speaker device.
  virtual std::string label() const = 0;
  // Why the capture stopped delivering audio (the recorder ended while it
  // was still wanted): the text, logged once when first seen; none while it
  // runs. Called on the owner's thread.
  virtual std::optional<std::string> failure() { return std::nullopt; }
};

}  // namespace merovane
