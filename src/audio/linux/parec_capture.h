#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "audio/linux/loaded_module.h"
#include "audio/linux/speaker_capture.h"
#include "base/process.h"
#include "base/result.h"
#include "base/fd.h"

namespace merovane {

// A capture recorded by "parec" from a sink's monitor.
class ParecCapture final : public SpeakerCapture {
 public:
  explicit ParecCapture(std::string label);
  ~ParecCapture() override;  // stop_speaker_capture
  ParecCapture(const ParecCapture&) = delete;
  ParecCapture& operator=(const ParecCapture&) = delete;

  std::string label() const override { return label_; }
  // "speaker capture: parec ended (exit status {})" (or "(signal {})") once
  // the recording ended while the capture was not released.
  std::optional<std::string> failure() override;

 private:
  friend Result<std::unique_ptr<SpeakerCapture>> start_speaker_capture(bool, SpeakerChunkSink);
  friend void stop_speaker_capture(ParecCapture& capture);

  std::string label_;
  std::optional<LoadedModule> module_;         // none in mirror mode
  std::optional<std::string> previous_sink_;   // none in mirror mode or when unknown
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> ended_;  // set by the thread when its loop ends
  std::optional<std::string> failure_;
  Child parec_;
};

// Starts capturing the PC's audio for the phone. Not mirrored: remembers the
// default output, loads the null sink "merovane_speaker" (48000 Hz, stereo),
// makes it the default and records its monitor; the previous default also
// goes into the module's owner mark, for the clean-up after a crash.
// Mirrored: records the monitor of the default output, named as
// "pactl get-default-sink" answers ("@DEFAULT_MONITOR@" only when that
// fails), and loads nothing. The chunks go to `offer` from the detached
// thread "speaker-capture". "parec" dies with the calling thread (see
// spawn_process): the session thread that starts it also releases it.
// Fails with run_pactl's error when the sink cannot be loaded, with
// "parec not found: {system error}" when "parec" cannot be started, or with
// the thread error's text; whatever was changed is undone first.
Result<std::unique_ptr<SpeakerCapture>> start_speaker_capture(bool mirror, SpeakerChunkSink offer);

// Body of "speaker-capture": reads `pcm` in whole kSpeakerChunkBytes chunks
// and offers each; ends at end of stream or a read error (a partial chunk is
// never sent), when `stop` is set after a chunk, or when `offer` returns
// false. Closes `pcm` and releases `offer` when it ends.
void speaker_capture_loop(std::shared_ptr<std::atomic<bool>> stop, UniqueFd pcm,
                          SpeakerChunkSink offer);

// The release: sets the stop flag, kills and reaps "parec", sets the
// previous default output back (unless it was "merovane_speaker" itself) and
// unloads the sink. Failures are ignored. A second call does nothing.
void stop_speaker_capture(ParecCapture& capture);

}  // namespace merovane
