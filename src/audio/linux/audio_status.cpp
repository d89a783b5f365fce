/*
 * Runs one pactl command and turns its outcome into one of two fixed records, so the microphone
 * and the speaker are reported ready or not ready together.
 */
#include "audio/linux/audio_status.h"

#include "audio/linux/pactl.h"
#include "base/process.h"

namespace merovane {

AudioStatus audio_ready_status() {
  return {true, "Merovane Virtual Mic (PipeWire/PulseAudio)", "none", true,
          "Merovane Phone Speaker (PipeWire/PulseAudio)"};
}

AudioStatus audio_missing_status() {
  return {false,
          "PulseAudio/PipeWire tools not found. Install pipewire-pulse or pulseaudio-utils.",
          "linux_pulse", false, "PulseAudio/PipeWire tools not found."};
}

AudioStatus audio_tools_status() {
  ProcessSpec spec;
  spec.argv = {"pactl", "info"};
  spec.in = ChildStdio::Inherit;
  spec.out = ChildStdio::Null;
  spec.err = ChildStdio::Null;
  spec.timeout = kPactlTimeout;
  auto run = run_process(spec);
  // The result is read only once run.ok() holds; a failed run, a timeout and a non-zero exit all
  // give the same record.
  return run.ok() && !run->timed_out && run->status.success() ? audio_ready_status() : audio_missing_status();
}

}  // namespace merovane
