#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/linux/loaded_module.h"
#include "audio/linux/mic_sink.h"
#include "audio/linux/runtime_dir.h"
#include "base/result.h"
#include "base/fd.h"

namespace merovane {

// A pipe source on the sound server fed through its FIFO. Destroying it
// unloads the module first, then closes the FIFO.
class PipeMic final : public MicSink {
 public:
  // Takes the loaded module and the FIFO opened for non-blocking writes.
  PipeMic(LoadedModule module, UniqueFd fifo);
  ~PipeMic() override;
  PipeMic(const PipeMic&) = delete;
  PipeMic& operator=(const PipeMic&) = delete;

  // Writes until all is written. A full FIFO (the server reads too slowly or
  // nobody records) drops the rest silently; any other failure drops the rest
  // and, first in an episode, logs "mic fifo: {}" and becomes failure(). The
  // next payload is tried again either way; one that goes through (or meets
  // a full FIFO) ends the episode.
  void write_pcm(std::span<const std::uint8_t> pcm) override;
  std::string name() const override;
  std::optional<std::string> failure() const override { return failure_; }
  const std::string& module_id() const { return module_.id(); }

 private:
  void fail(const std::string& why);

  LoadedModule module_;
  UniqueFd fifo_;
  std::optional<std::string> failure_;
};

// Loads the pipe source "merovane_mic" at `rate` Hz with `channels` channels
// (s16le) and opens its FIFO (mic_fifo_path). Fails with the error of
// mic_fifo_path when its folder is refused, with run_pactl's error when the
// module cannot be loaded, or with "opening {path}" (the module unloaded
// again) when the FIFO does not appear within about 1 s or cannot be
// opened. The FIFO is shrunk to hold about 170 ms of audio at `rate` and
// `channels`. Runs on the session's thread; waits at most about 1 s plus two
// pactl runs.
Result<std::unique_ptr<MicSink>> open_virtual_mic(std::uint32_t rate, std::uint16_t channels);

}  // namespace merovane
