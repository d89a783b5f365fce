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
constexpr const char* kConfig = R"(.fail
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=test_speakers sink_properties='device.description="Test Speakers"'
load-module module-null-source source_name=test_mic description="Test Microphone"
set-default-sink test_speakers
set-default-source test_mic
)";

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

}  // namespace

Result<std::unique_ptr<SoundServer>> SoundServer::start(std::chrono::milliseconds timeout) {
  std::unique_ptr<SoundServer> s(new SoundServer());
  if (s->dir_.str().empty()) return Error("no temporary folder");
  const std::string dir = s->dir_.str();
  s->runtime_dir_ = dir + "/run";
  const std::string home = dir + "/home";
  ::mkdir(s->runtime_dir_.c_str(), 0700);
  ::mkdir(home.c_str(), 0700);
  s->tools_path_ = default_search_path();

  const std::string socket = s->runtime_dir_ + "/pulse/native";
  const std::string config = dir + "/test.pa";
  const std::string client_conf = dir + "/client.conf";
  write_file(config, kConfig);
  write_file(client_conf, "autospawn = no\ndefault-server = unix:" + socket +
                              "\ncookie-file = " + home + "/cookie\n");

  ProcessSpec spec;
  spec.search_path = s->tools_path_;
  if (find_program("setpriv", s->tools_path_)) spec.argv = {"setpriv", "--pdeathsig", "KILL"};
  for (const char* a : {"pulseaudio", "-n", "-F"}) spec.argv.emplace_back(a);
  spec.argv.push_back(config);
  for (const char* a : {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                        "--realtime=no", "--high-priority=no", "--log-level=info"}) {
    spec.argv.emplace_back(a);
  }
  spec.argv.push_back("--log-target=file:" + dir + "/pulseaudio.log");
  spec.env = {{"HOME", home}, {"XDG_RUNTIME_DIR", s->runtime_dir_},
              {"XDG_CONFIG_HOME", home + "/.config"}};
  spec.out = ChildStdio::Null;
  spec.err = ChildStdio::Null;
  auto child = spawn_process(spec);
  if (!child.ok()) return std::move(child).take_error().context("pulseaudio");
  s->server_ = std::move(*child);

  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PULSE_SERVER", "unix:" + socket},
           {"PULSE_CLIENTCONFIG", client_conf},
           {"PULSE_COOKIE", home + "/cookie"},
           {"XDG_RUNTIME_DIR", s->runtime_dir_}}) {
    s->env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  const auto deadline = mono_now() + timeout;
  for (;;) {
    auto info = s->pactl({"get-default-sink"});
    if (info.ok() && info->status.success() &&
        trim_unicode(info->out) == std::string_view(kTestSpeakers)) {
      return s;
    }
    auto ended = s->server_.wait_for(std::chrono::milliseconds(0));
    if (!ended.ok() || ended->has_value()) return Error("pulseaudio ended: " + s->log());
    if (mono_now() >= deadline) return Error("pulseaudio not ready: " + s->log());
    sleep_for(std::chrono::milliseconds(20));
  }
}

SoundServer::~SoundServer() {
  if (server_.running()) {
    (void)server_.kill(SIGTERM);
    auto ended = server_.wait_for(std::chrono::seconds(5));
    if (!ended.ok() || !ended->has_value()) {
      (void)server_.kill(SIGKILL);
      (void)server_.wait();
    }
  }
}

Result<ProcessOutput> SoundServer::pactl(const std::vector<std::string>& args) const {
  ProcessSpec spec;
  spec.search_path = tools_path_;
  spec.argv = {"pactl"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return run_process(spec);
}

std::string SoundServer::pactl_text(const std::vector<std::string>& args) const {
  auto r = pactl(args);
  if (!r.ok() || !r->status.success()) return "";
  return std::string(trim_unicode(r->out));
}

std::vector<std::string> SoundServer::module_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(pactl_text({"list", "short", "modules"}));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string SoundServer::log() const {
  std::ifstream in(dir_.str() + "/pulseaudio.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace merovane::testkit
