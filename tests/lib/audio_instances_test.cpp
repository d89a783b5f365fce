// The real program twice against a private sound server: a second start
// leaves a running instance's sound devices alone, and a start after a crash
// removes what the crashed run left and gives the user's default output back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "free_port.h"
#include "base/file.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/sound_server.h"
#include "testkit/sound_server_param.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::free_port;
using testkit::SoundServerKind;

// "pid (comm) state ppid ..." of a live process, or "".
std::string proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  return line;
}

// Children of `parent` whose command name is `comm`.
std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_stat(static_cast<pid_t>(std::stol(name)));
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(name));
  }
  return out;
}

// Gone, or a zombie nobody here can reap.
bool ended(pid_t pid) {
  const std::string stat = proc_stat(pid);
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

class AudioInstances : public testing::TestWithParam<SoundServerKind> {
 protected:
  void SetUp() override {
    auto started = testkit::SoundServer::start(GetParam());
    if (!started.ok() && GetParam() == SoundServerKind::PipeWire) {
      GTEST_SKIP() << "PipeWire cannot start here: " << started.error().message();
    }
    ASSERT_TRUE(started.ok()) << started.error().message();
    sound = std::move(*started);
    // A default output other than the server's first, so that giving the
    // wrong one back (or none, leaving the server's own pick) shows.
    desk = sound->pactl_text({"load-module", "module-null-sink", "sink_name=desk_extra"});
    ASSERT_FALSE(desk.empty());
    // PipeWire takes the new sink as the default only once its node is up.
    ASSERT_TRUE(wait_until([&] {
      (void)sound->pactl({"set-default-sink", "desk_extra"});
      return default_sink() == "desk_extra";
    }));
  }
  void TearDown() override {
    if (sound) (void)sound->pactl({"unload-module", desk});
  }

  struct Instance {
    testkit::TempDir config;
    std::unique_ptr<testkit::Program> program;
    std::uint16_t port = 0;
    std::string pin;
  };

  // Starts "merovane --headless" with the phone speaker and microphone on,
  // and waits until it is up (its stale-module clean-up is done by then).
  std::unique_ptr<Instance> start_instance() {
    auto in = std::make_unique<Instance>();
    const std::uint16_t port = free_port();
    fs::create_directories(in->config.path() / "Merovane");
    EXPECT_TRUE(write_file((in->config.path() / "Merovane" / "settings.json").string(),
                           R"({"port": )" + std::to_string(port) +
                               R"(, "vcam_enabled": false, "mic_enabled": true, "speaker_enabled": true})")
                    .ok());
    in->program = std::make_unique<testkit::Program>(
        MEROVANE_PROGRAM, std::vector<std::string>{"--headless"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + in->config.str(), "MEROVANE_LOG=warn"});
    const auto port_line = in->program->wait_for_line("PORT ", 20s).value_or("");
    EXPECT_FALSE(port_line.empty()) << in->program->drain_stderr(1s);
    if (port_line.empty()) return in;
    in->port = static_cast<std::uint16_t>(std::stoi(port_line.substr(5)));
    in->pin = in->program->wait_for_line("PIN ", 5s).value_or("PIN ").substr(4);
    return in;
  }

  // A phone streaming with microphone and speaker on.
  testkit::PhoneSim stream_to(const Instance& in) {
    auto sim = testkit::PhoneSim::connect(in.port);
    EXPECT_TRUE(sim.ok());
    testkit::HelloFields hello;
    hello.pin = in.pin;
    auto reply = sim->handshake(hello);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().message());
    EXPECT_TRUE(sim->send(PacketKind::StreamConfig,
                          R"({"mic":{"enabled":true,"rate":48000,"channels":1},"speaker":{"enabled":true}})")
                    .ok());
    return std::move(*sim);
  }

  std::size_t our_modules() const {
    std::size_t n = 0;
    for (const auto& line : sound->module_lines()) {
      n += line.find("merovane_mic") != std::string::npos || line.find("merovane_speaker") != std::string::npos;
    }
    return n;
  }
  std::string default_sink() const { return sound->pactl_text({"get-default-sink"}); }
  template <typename Pred>
  static bool wait_until(Pred done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<testkit::SoundServer> sound;
  std::string desk;
};

TEST_P(AudioInstances, SecondStartKeepsTheRunningOnesDevicesAndAStartAfterACrashCleansUp) {
  auto first = start_instance();
  ASSERT_NE(first->port, 0);
  auto phone = stream_to(*first);
  ASSERT_TRUE(wait_until([&] { return our_modules() == 2 && default_sink() == "merovane_speaker"; }))
      << our_modules() << " modules, default " << default_sink();
  std::vector<pid_t> recorders;
  ASSERT_TRUE(wait_until([&] { return !(recorders = children_named(first->program->pid(), "parec")).empty(); }));

  {
    auto second = start_instance();
    ASSERT_NE(second->port, 0);
    EXPECT_EQ(our_modules(), 2u) << "a second start unloaded the running instance's devices";
    EXPECT_EQ(default_sink(), "merovane_speaker");
  }
  {
    // A window-mode start that finds no display ends before any clean-up.
    testkit::TempDir config;
    testkit::Program window(MEROVANE_PROGRAM, {}, {"XDG_CONFIG_HOME=" + config.str(), "DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_TRUE(window.wait_exit(20s).has_value());
    EXPECT_EQ(our_modules(), 2u) << "a window-mode start unloaded the running instance's devices";
  }
  // The running instance's microphone still takes audio.
  ASSERT_TRUE(phone.send(PacketKind::MicAudio, std::string(960, '\x01')).ok());
  auto speaker = phone.read_kind(PacketKind::SpeakerAudio, 10s);
  EXPECT_TRUE(speaker.ok()) << (speaker.ok() ? "" : speaker.error().message());

  ::kill(first->program->pid(), SIGKILL);
  EXPECT_TRUE(first->program->wait_exit(5s).has_value());
  // Its recorder dies with it.
  for (const pid_t pid : recorders) EXPECT_TRUE(wait_until([&] { return ended(pid); }, 2s)) << "parec " << pid;
  EXPECT_EQ(our_modules(), 2u);

  auto third = start_instance();
  ASSERT_NE(third->port, 0);
  EXPECT_EQ(our_modules(), 0u);
  EXPECT_TRUE(wait_until([&] { return default_sink() == "desk_extra"; }, 5s))
      << "default after the clean-up: " << default_sink();
}

MEROVANE_ON_BOTH_SERVERS(AudioInstances);

}  // namespace
}  // namespace merovane
