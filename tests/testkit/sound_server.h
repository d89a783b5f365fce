#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "testkit/temp_dir.h"

namespace merovane::testkit {

// A private PulseAudio for one test process, started the way CI runs it: as
// root, without systemd, logind or D-Bus. It has its own folder (socket,
// FIFOs, log), a minimal configuration and two stand-in devices:
// kTestSpeakers (the default sink) and kTestMic (the default source), so that
// changing and restoring the default output can be observed.
//
// While it lives, this process's environment points every client at it
// (PULSE_SERVER, PULSE_CLIENTCONFIG with autospawn off, XDG_RUNTIME_DIR).
// Destroying it stops the server (SIGTERM, then SIGKILL after 5 s), reaps it
// and removes its folder. The server also gets SIGKILL when the starting
// thread dies, so a crashed test leaves no server behind.
class SoundServer {
 public:
  static constexpr const char* kTestSpeakers = "test_speakers";
  static constexpr const char* kTestMic = "test_mic";

  // Waits at most `timeout` for the server to answer.
  static Result<std::unique_ptr<SoundServer>> start(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  ~SoundServer();

  pid_t pid() const { return server_.pid(); }
  const std::string& runtime_dir() const { return runtime_dir_; }
  // The search path in force when the server started, for the real tools.
  const std::string& tools_path() const { return tools_path_; }

  // Runs the real "pactl" against this server, whatever PATH is now.
  Result<ProcessOutput> pactl(const std::vector<std::string>& args) const;
  // pactl's trimmed output, or "" when it fails.
  std::string pactl_text(const std::vector<std::string>& args) const;
  // Lines of "pactl list short modules".
  std::vector<std::string> module_lines() const;
  // The server's log so far.
  std::string log() const;

 private:
  SoundServer() = default;

  TempDir dir_;
  std::string runtime_dir_;
  std::string tools_path_;
  Child server_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace merovane::testkit
