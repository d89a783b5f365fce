#include "testkit/sound_server.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/text.h"

namespace merovane::testkit {

namespace {

// No restore databases and no hardware modules: every run starts alike.
// auth-anonymous lets clients with another HOME (cookie) connect.
constexpr const char* kPulseConfig = R"(.fail
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=test_speakers sink_properties='device.description="Test Speakers"'
load-module module-null-source source_name=test_mic description="Test Microphone"
set-default-sink test_speakers
set-default-source test_mic
)";

// Stand-in hardware for PipeWire: nodes made by the daemon, as ALSA devices
// are on a desktop, so they never show among the pulse modules. A plain
// Audio/Source is never activated without a device; Audio/Source/Virtual is.
constexpr const char* kPipeWireDevices = R"(context.objects = [
    { factory = adapter
      args = { factory.name = support.null-audio-sink  node.name = test_speakers
               node.description = "Test Speakers"  media.class = Audio/Sink
               audio.position = [ FL FR ]  object.linger = true
               priority.session = 1009  priority.driver = 1009 } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink  node.name = test_mic
               node.description = "Test Microphone"  media.class = Audio/Source/Virtual
               audio.position = [ MONO ]  object.linger = true
               priority.session = 2009  priority.driver = 2009 } }
]
)";

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// Creates one level at a time and ignores mkdir's result, so levels that already exist do no harm.
// An absolute path starts with an empty part: "/tmp/x" tries "/", "/tmp/", then "/tmp/x/".
void make_dirs(const std::string& path) {
  std::string at;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    at += part + "/";
    ::mkdir(at.c_str(), 0700);
  }
}

// True for a path of any type, sockets included, which is what start_pipewire() waits for.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

const char* kind_name(SoundServerKind kind) {
  return kind == SoundServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

Result<std::unique_ptr<SoundServer>> SoundServer::start(SoundServerKind kind, std::chrono::milliseconds timeout) {
  std::unique_ptr<SoundServer> s(new SoundServer(kind));
  // TempDir leaves its path empty when mkdtemp fails. Without this check the folders below would
  // become "/run" and "/home".
  if (s->dir_.str().empty()) return Error("no temporary folder");
  const std::string dir = s->dir_.str();
  s->runtime_dir_ = dir + "/run";
  s->home_ = dir + "/home";
  ::mkdir(s->runtime_dir_.c_str(), 0700);
  ::mkdir(s->home_.c_str(), 0700);
  s->tools_path_ = default_search_path();

  // Both PulseAudio and pipewire-pulse place their socket at pulse/native below XDG_RUNTIME_DIR,
  // so one address serves either kind.
  const std::string socket = s->runtime_dir_ + "/pulse/native";
  const std::string client_conf = dir + "/client.conf";
  // With autospawn off, a client that finds no server, as after kill_now(), fails instead of
  // launching a daemon of its own.
  write_file(client_conf, "autospawn = no\ndefault-server = unix:" + socket +
                              "\ncookie-file = " + s->home_ + "/cookie\n");
  // Keeps the daemons' configuration and state below the temporary folder, away from the user's
  // own. The bus address must match the one start_pipewire() passes to dbus-daemon.
  s->daemon_env_ = {{"HOME", s->home_},
                    {"XDG_RUNTIME_DIR", s->runtime_dir_},
                    {"XDG_CONFIG_HOME", s->home_ + "/.config"},
                    {"XDG_STATE_HOME", s->home_ + "/.local/state"},
                    {"XDG_DATA_HOME", s->home_ + "/.local/share"},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + s->runtime_dir_ + "/bus"},
                    {"PULSE_CLIENTCONFIG", client_conf},
                    {"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""}};
  // A failure here returns and destroys `s`, whose destructor stops the daemons that did start.
  auto started = kind == SoundServerKind::PipeWire ? s->start_pipewire() : s->start_pulseaudio();
  if (!started.ok()) return std::move(started).take_error();

  // ScopedEnv can be neither copied nor moved, hence the pointers. env_ is a member, so the old
  // values come back only after the destructor's body has stopped the daemons.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PULSE_SERVER", "unix:" + socket},
           {"PULSE_CLIENTCONFIG", client_conf},
           {"PULSE_COOKIE", s->home_ + "/cookie"},
           {"XDG_RUNTIME_DIR", s->runtime_dir_}}) {
    s->env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // The timeout counts from here; the waits inside start_pipewire() come before it and have their
  // own limit.
  const auto deadline = mono_now() + timeout;
  for (;;) {
    const std::string pending = s->defaults_pending();
    if (pending.empty()) return s;
    for (auto& [name, daemon] : s->daemons_) {
      // A zero wait only polls: no value means the daemon still runs. One that has ended is
      // reported at once, with its log, rather than after the whole timeout.
      auto ended = daemon.wait_for(std::chrono::milliseconds(0));
      if (!ended.ok() || ended->has_value()) return Error(name + " ended: " + s->log());
    }
    if (mono_now() >= deadline) return Error(std::string(kind_name(kind)) + " not ready (" + pending + "): " + s->log());
    sleep_for(std::chrono::milliseconds(20));
  }
}

// Takes the child into daemons_ only when it was spawned. `name` also decides the log file that
// log() reads, so "dbus" writes dbus.log.
Result<void> SoundServer::spawn_daemon(const std::string& name, std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.search_path = tools_path_;
  spec.argv = std::move(argv);
  spec.env = daemon_env_;
  spec.out = ChildStdio::Null;
  spec.err = ChildStdio::Null;
  // The word after the script becomes $0 and the rest $@, so the shell runs the given command.
  // Because of exec the daemon replaces the shell and keeps its pid, and signals sent to the child
  // reach the daemon itself.
  if (name != "pulseaudio") {
    // Their logs go to standard error; keep them for failure messages.
    spec.argv.insert(spec.argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>>\"" + dir_.str() + "/" + name + ".log\""});
  }
  auto child = spawn_process(spec);
  if (!child.ok()) return std::move(child).take_error().context(name);
  daemons_.emplace_back(name, std::move(*child));
  return {};
}

Result<void> SoundServer::start_pulseaudio() {
  const std::string dir = dir_.str();
  const std::string config = dir + "/test.pa";
  write_file(config, kPulseConfig);
  // -n skips the default startup script and -F runs test.pa instead. Its leading .fail makes the
  // daemon give up when a module can't be loaded.
  std::vector<std::string> argv = {"pulseaudio", "-n", "-F", config};
  // Staying in the foreground keeps the daemon our direct child, and an idle time of -1 stops it
  // from quitting while no client is connected.
  for (const char* a : {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--realtime=no",
                        "--high-priority=no", "--log-level=info"}) {
    argv.emplace_back(a);
  }
  // The file name must match what log() builds from the daemon's name.
  argv.push_back("--log-target=file:" + dir + "/pulseaudio.log");
  return spawn_daemon("pulseaudio", std::move(argv));
}

Result<void> SoundServer::start_pipewire() {
  // Checked up front because spawn_daemon() starts these through sh, which would spawn well even
  // when the tool itself is absent.
  for (const char* tool : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"}) {
    if (!find_program(tool, tools_path_)) return Error(std::string(tool) + " is not installed");
  }
  const std::string config = home_ + "/.config";
  make_dirs(config + "/pipewire/pipewire.conf.d");
  make_dirs(config + "/wireplumber/main.lua.d");
  make_dirs(config + "/wireplumber/bluetooth.lua.d");
  make_dirs(home_ + "/.local/state");
  make_dirs(home_ + "/.local/share");
  write_file(config + "/pipewire/pipewire.conf.d/50-test-devices.conf", kPipeWireDevices);
  // Leave cameras (the v4l2loopback devices of other tests) and bluetooth alone.
  write_file(config + "/wireplumber/main.lua.d/51-test.lua",
             "v4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
  write_file(config + "/wireplumber/bluetooth.lua.d/51-test.lua", "bluez_monitor.enabled = false\n");

  // The socket's appearance is the sign that the next daemon may start. Each call has its own 20
  // seconds.
  auto wait_for_file = [&](const std::string& path) -> Result<void> {
    const auto deadline = mono_now() + std::chrono::seconds(20);
    while (!file_exists(path)) {
      if (mono_now() >= deadline) return Error(path + " never appeared: " + log());
      sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  };
  // The order matters: the bus comes first for WirePlumber, then PipeWire, whose pipewire-0 socket
  // the last two connect to. Nothing waits for pipewire-pulse here, since start() polls it through
  // pactl.
  MEROVANE_TRY(spawn_daemon("dbus", {"dbus-daemon", "--session", "--address=unix:path=" + runtime_dir_ + "/bus",
                                     "--nofork", "--nopidfile", "--nosyslog"}));
  MEROVANE_TRY(wait_for_file(runtime_dir_ + "/bus"));
  MEROVANE_TRY(spawn_daemon("pipewire", {"pipewire"}));
  MEROVANE_TRY(wait_for_file(runtime_dir_ + "/pipewire-0"));
  MEROVANE_TRY(spawn_daemon("wireplumber", {"wireplumber"}));
  return spawn_daemon("pipewire-pulse", {"pipewire-pulse"});
}

// Not a pure query: it also sets a wrong default. The text describes what was read before that, so
// only a later call can confirm the change. When pactl fails the name is "" and nothing is set,
// which leaves the server pending.
std::string SoundServer::defaults_pending() {
  const std::string sink = pactl_text({"get-default-sink"});
  const std::string source = pactl_text({"get-default-source"});
  if (sink == kTestSpeakers && source == kTestMic) return "";
  // WirePlumber names "@DEFAULT_SINK@" until it has chosen; after that the
  // stand-ins are made the defaults.
  if (!sink.empty() && sink.front() != '@' && sink != kTestSpeakers) (void)pactl({"set-default-sink", kTestSpeakers});
  if (!source.empty() && source.front() != '@' && source != kTestMic) (void)pactl({"set-default-source", kTestMic});
  return "default sink '" + sink + "', source '" + source + "'";
}

SoundServer::~SoundServer() {
  // Reverse start order stops clients before what they depend on: pipewire-pulse goes first and
  // dbus last.
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
    Child& daemon = it->second;
    if (!daemon.running()) continue;
    (void)daemon.kill(SIGTERM);
    auto ended = daemon.wait_for(std::chrono::seconds(5));
    // A failed wait is treated like a daemon that outlived its 5 seconds; the last wait() reaps
    // it.
    if (!ended.ok() || !ended->has_value()) {
      (void)daemon.kill(SIGKILL);
      (void)daemon.wait();
    }
  }
}

std::vector<pid_t> SoundServer::pids() const {
  std::vector<pid_t> out;
  for (const auto& [name, daemon] : daemons_) {
    if (daemon.running()) out.push_back(daemon.pid());
  }
  return out;
}

// The entries stay in daemons_, so log() still covers them, while pids() and the destructor pass
// over them as no longer running. The environment keeps pointing at the dead server.
void SoundServer::kill_now() {
  for (auto& [name, daemon] : daemons_) {
    if (!daemon.running()) continue;
    (void)daemon.kill(SIGKILL);
    (void)daemon.wait();
  }
}

// Passes no server address: pactl finds it through the variables start() has set in this process.
Result<ProcessOutput> SoundServer::pactl(const std::vector<std::string>& args) const {
  ProcessSpec spec;
  spec.search_path = tools_path_;
  spec.argv = {"pactl"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::seconds(10);
  return run_process(spec);
}

std::string SoundServer::pactl_text(const std::vector<std::string>& args) const {
  auto r = pactl(args);
  // Spawn errors, timeouts and non-zero exits all become "", so callers can't tell them from empty
  // output.
  if (!r.ok() || r->timed_out || !r->status.success()) return "";
  return std::string(trim_unicode(r->out));
}

std::vector<std::string> SoundServer::module_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(pactl_text({"list", "short", "modules"}));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string SoundServer::log() const {
  std::stringstream ss;
  for (const auto& [name, daemon] : daemons_) {
    std::ifstream in(dir_.str() + "/" + name + ".log");
    ss << "--- " << name << "\n";
    if (in) ss << in.rdbuf();
  }
  return ss.str();
}

}  // namespace merovane::testkit
