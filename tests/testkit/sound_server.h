#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "testkit/temp_dir.h"

namespace merovane::testkit {

// The two sound servers desktops run: PulseAudio itself, and PipeWire with
// its PulseAudio replacement (pipewire-pulse), which most current desktops
// use. The program talks to both through the same tools.
enum class SoundServerKind { PulseAudio, PipeWire };
const char* kind_name(SoundServerKind kind);

// A private sound server for one test process, started the way CI runs it:
// as root, without systemd or logind. It has its own folder (sockets, FIFOs,
// logs), a minimal configuration and two stand-in devices: kTestSpeakers
// (the default sink) and kTestMic (the default source), so that changing and
// restoring the default output can be observed. PipeWire also gets its own
// session bus (WirePlumber exits without one) and WirePlumber, which picks
// the defaults.
//
// While it lives, this process's environment points every client at it
// (PULSE_SERVER, PULSE_CLIENTCONFIG with autospawn off, XDG_RUNTIME_DIR).
// Destroying it stops the daemons (SIGTERM, then SIGKILL after 5 s), reaps
// them and removes its folder. They also get SIGKILL when the starting
// thread dies, so a crashed test leaves no server behind.
class SoundServer {
 public:
  static constexpr const char* kTestSpeakers = "test_speakers";
  static constexpr const char* kTestMic = "test_mic";

  // Waits at most `timeout` for the server to answer with its defaults.
  static Result<std::unique_ptr<SoundServer>> start(
      SoundServerKind kind = SoundServerKind::PulseAudio,
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  ~SoundServer();

  SoundServerKind kind() const { return kind_; }
  // The daemons' pids, in start order.
  std::vector<pid_t> pids() const;
  const std::string& runtime_dir() const { return runtime_dir_; }
  // The search path in force when the server started, for the real tools.
  const std::string& tools_path() const { return tools_path_; }

  // The server goes away at once, as when it crashes (SIGKILL, reaped).
  void kill_now();

  // Runs the real "pactl" against this server, whatever PATH is now.
  Result<ProcessOutput> pactl(const std::vector<std::string>& args) const;
  // pactl's trimmed output, or "" when it fails.
  std::string pactl_text(const std::vector<std::string>& args) const;
  // Lines of "pactl list short modules".
  std::vector<std::string> module_lines() const;
  // The server's logs so far.
  std::string log() const;

 private:
  explicit SoundServer(SoundServerKind kind) : kind_(kind) {}
  Result<void> start_pulseaudio();
  Result<void> start_pipewire();
  Result<void> spawn_daemon(const std::string& name, std::vector<std::string> argv);
  // Empty once the defaults are ours; otherwise what is still wrong.
  std::string defaults_pending();

  SoundServerKind kind_;
  TempDir dir_;
  std::string runtime_dir_;
  std::string home_;
  std::string tools_path_;
  std::vector<std::pair<std::string, std::string>> daemon_env_;
  std::vector<std::pair<std::string, Child>> daemons_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace merovane::testkit
