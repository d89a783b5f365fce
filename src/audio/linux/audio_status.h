#pragma once

#include <string>

namespace merovane {

// Readiness of the virtual microphone and the phone speaker for the set-up
// page and the handshake. Fields in the order of their JSON keys.
struct AudioStatus {
  bool mic_ready = false;
  std::string mic_detail;
  std::string mic_fix;  // "none" or "linux_pulse"
  bool speaker_ready = false;
  std::string speaker_detail;

  bool operator==(const AudioStatus&) const = default;
};

// The ready record when "pactl info" (from PATH, output discarded) starts and
// exits with success; the not-ready record otherwise. Nothing else is
// examined. A tool that runs past kPactlTimeout is killed and counts as not
// ready. Blocks until the tool exits; thread-safe.
AudioStatus audio_tools_status();

// The only two values audio_tools_status returns.
AudioStatus audio_ready_status();
AudioStatus audio_missing_status();

}  // namespace merovane
