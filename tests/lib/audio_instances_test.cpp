// The real program against a private sound server: a second start leaves a
// running instance's sound devices alone, a start after a crash removes what
// the crashed run left and gives the user's default output back, and the
// microphone is soon as close to the phone as before when the phone's
// backlog arrives at once (the link was out for a while), with the steady
// stream that follows reaching the recorder whole.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "testkit/free_port.h"
#include "base/file.h"
#include "base/process.h"
#include "testkit/marked_pcm.h"
#include "testkit/phone_sim.h"
#include "testkit/other_user.h"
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
using Ms = std::chrono::duration<double, std::milli>;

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
  // `env` is added to its environment.
  std::unique_ptr<Instance> start_instance(std::vector<std::string> env = {}) {
    auto in = std::make_unique<Instance>();
    const std::uint16_t port = free_port();
    fs::create_directories(in->config.path() / "Merovane");
    EXPECT_TRUE(write_file((in->config.path() / "Merovane" / "settings.json").string(),
                           R"({"port": )" + std::to_string(port) +
                               R"(, "vcam_enabled": false, "mic_enabled": true, "speaker_enabled": true})")
                    .ok());
    env.push_back("XDG_CONFIG_HOME=" + in->config.str());
    env.push_back("MEROVANE_LOG=warn");
    in->program = std::make_unique<testkit::Program>(MEROVANE_PROGRAM, std::vector<std::string>{"--headless"}, env);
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

// The next SESSION line of `in` that holds `part`, or "" after `timeout`.
std::string session_with(testkit::Program& program, const std::string& part, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = program.wait_for_line("SESSION ", left);
    if (!line) break;
    if (line->find(part) != std::string::npos) return *line;
  }
  return "";
}

// Two instances side by side, each with a phone: the sound server would
// take a second microphone and speaker of the same names, and the two would
// then capture, take over and remove each other's. The second is refused
// them with a clear error and runs on without; the first keeps its
// devices, its FIFO and the default output; once the first's phone has
// gone, the second's next session gets them.
TEST_P(AudioInstances, ASecondInstanceIsRefusedTheDevicesTheFirstHoldsAndGetsThemOnceFree) {
  auto first = start_instance();
  ASSERT_NE(first->port, 0);
  auto phone1 = stream_to(*first);
  ASSERT_TRUE(wait_until([&] { return our_modules() == 2 && default_sink() == "merovane_speaker"; }));
  const fs::path fifo = fs::path(sound->runtime_dir()) / "merovane-mic.fifo";
  struct stat before {};
  ASSERT_EQ(::stat(fifo.c_str(), &before), 0) << fifo;

  auto second = start_instance();
  ASSERT_NE(second->port, 0);
  {
    auto phone2 = stream_to(*second);
    const std::string refused = session_with(*second->program, R"("config":{)", 10s);
    const std::string mic_refused = R"("mic_device":null,"mic_error":"merovane_mic is in use by another running Merovane")";
    const std::string speaker_refused =
        R"("speaker_device":null,"speaker_error":"merovane_speaker is in use by another running Merovane")";
    EXPECT_NE(refused.find(mic_refused), std::string::npos) << refused;
    EXPECT_NE(refused.find(speaker_refused), std::string::npos) << refused;
    EXPECT_EQ(our_modules(), 2u);
    EXPECT_EQ(default_sink(), "merovane_speaker");
    struct stat now {};
    EXPECT_EQ(::stat(fifo.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino) << "the first instance's FIFO was replaced";
    auto speaker = phone1.read_kind(PacketKind::SpeakerAudio, 10s);
    EXPECT_TRUE(speaker.ok()) << (speaker.ok() ? "" : speaker.error().message());
    ASSERT_TRUE(phone2.send(PacketKind::Bye).ok());
    EXPECT_TRUE(phone2.closed_within(5s));
  }
  EXPECT_EQ(our_modules(), 2u) << "the refused session's end touched the first instance's devices";
  EXPECT_EQ(default_sink(), "merovane_speaker");

  ASSERT_TRUE(phone1.send(PacketKind::Bye).ok());
  EXPECT_TRUE(phone1.closed_within(5s));
  ASSERT_TRUE(wait_until([&] { return our_modules() == 0 && default_sink() == "desk_extra"; }))
      << our_modules() << " modules, default " << default_sink();
  auto again = stream_to(*second);
  const std::string served = session_with(*second->program, R"("mic_device":"Merovane Virtual Mic")", 10s);
  EXPECT_NE(served.find(R"("mic_error":null)"), std::string::npos) << served;
  EXPECT_NE(served.find(R"("speaker_error":null)"), std::string::npos) << served;
  EXPECT_TRUE(wait_until([&] { return our_modules() == 2 && default_sink() == "merovane_speaker"; }));
}

// Without XDG_RUNTIME_DIR the temporary folder is shared by every local
// user: the microphone's FIFO and the locks go to a folder of the user's
// own there, and what another user plants or holds can neither listen in,
// nor break the microphone, nor stop the start-up.
TEST_P(AudioInstances, WithoutARuntimeFolderTheMicrophoneAndTheLocksAreTheUsersAlone) {
  testkit::TempDir tmp;
  const std::string own = tmp.str() + "/merovane-" + std::to_string(::geteuid());
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR", "TMPDIR=" + tmp.str()};
  const std::string mic_ready = R"("mic_device":"Merovane Virtual Mic")";
  // Where the FIFO used to be, planted first by someone else.
  ASSERT_EQ(::mkfifo((tmp.str() + "/merovane-mic.fifo").c_str(), 0666), 0);
  {
    auto in = start_instance(env);
    ASSERT_NE(in->port, 0);
    auto phone = stream_to(*in);
    EXPECT_FALSE(session_with(*in->program, mic_ready, 15s).empty()) << in->program->drain_stderr(1s);
    const std::string fifo = own + "/merovane-mic.fifo";
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto other = testkit::errno_as_other_user(
        [&] { return testkit::errno_of(UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)).valid()); });
    if (other) {
      EXPECT_EQ(*other, EACCES) << "another user can open the microphone's FIFO";
    }
  }
  {
    // A process that keeps the guard lock: start-up and the microphone wait
    // for it only a bounded time.
    const std::string lock = own + "/merovane-audio.lock";
    ProcessSpec holder;
    holder.argv = {"flock", "--exclusive", "--no-fork", lock, "sleep", "60"};
    holder.out = ChildStdio::Null;
    auto held = spawn_process(holder);
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(wait_until([&] {
      UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
      return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    }));
    auto in = start_instance(env);
    EXPECT_NE(in->port, 0) << "start-up waits for the lock";
    if (in->port != 0) {
      auto phone = stream_to(*in);
      EXPECT_FALSE(session_with(*in->program, mic_ready, 20s).empty());
    }
    (void)held->kill();
    (void)held->wait();
    const std::string err = in->program->drain_stderr(1s);
    EXPECT_NE(err.find("sound devices of earlier runs left alone: " + lock + " held by another process"),
              std::string::npos)
        << err;
  }
  {
    // The private folder's name taken by a link: refused, and the session
    // says why.
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::remove_all(own);
    fs::create_directory_symlink(elsewhere, own);
    auto in = start_instance(env);
    ASSERT_NE(in->port, 0);
    auto phone = stream_to(*in);
    const std::string refused = session_with(*in->program, R"("mic_error":"refusing )" + own + R"(: it is a link")", 15s);
    EXPECT_FALSE(refused.empty());
    EXPECT_NE(refused.find(R"("mic_device":null)"), std::string::npos) << refused;
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  // Every instance above was killed; with its folder back, a start removes
  // what they left.
  fs::remove(own);
  EXPECT_NE(start_instance(env)->port, 0);
  EXPECT_EQ(our_modules(), 0u);
}

TEST_P(AudioInstances, MicLatencyFallsBackAfterABurstAndTheStreamAfterItIsWhole) {
  constexpr std::size_t kPayloadFrames = 480;  // 10 ms at 48 kHz mono
  auto in = start_instance();
  ASSERT_NE(in->port, 0);
  auto phone = stream_to(*in);
  ASSERT_TRUE(wait_until([&] { return our_modules() == 2; }));

  ProcessSpec rec;
  rec.search_path = sound->tools_path();
  rec.argv = {"parec", "-d", "merovane_mic", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
              "--latency-msec=20"};
  rec.err = ChildStdio::Null;
  auto parec = spawn_process(rec);
  ASSERT_TRUE(parec.ok());
  const int fd = parec->stdout_pipe().get();
  ::fcntl(fd, F_SETFL, O_NONBLOCK);

  testkit::MarkTracker tracker(kPayloadFrames);
  std::size_t recorded = 0;
  std::uint64_t sent = 0;
  std::vector<std::uint8_t> buf(65536);
  // Reads the recording until `until`.
  auto record_until = [&](MonoTime until, bool track) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - mono_now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) return;
      recorded += static_cast<std::size_t>(n);
      if (track) tracker.feed(std::span(buf).first(static_cast<std::size_t>(n)), mono_now(), sent * kPayloadFrames);
    }
  };
  // Silence until the recording flows (PulseAudio records nothing before).
  const std::string silence(kPayloadFrames * 2, '\0');
  for (auto pace = mono_now(), give_up = pace + 10s; recorded < 9600 && pace < give_up;) {
    ASSERT_TRUE(phone.send(PacketKind::MicAudio, silence).ok());
    pace += 10ms;
    record_until(pace, false);
  }
  ASSERT_GT(recorded, 0u) << "the recording never started";

  // 1 s steady, then a 2 s outage whose backlog comes at once, then 3 s
  // steady; each payload is due when the phone took it.
  const auto t0 = mono_now();
  auto taken_at = [&](std::uint64_t payload) { return t0 + 10ms * static_cast<std::int64_t>(payload); };
  auto send_payload = [&] {
    const auto pcm = testkit::marked_pcm(sent * kPayloadFrames, kPayloadFrames);
    ASSERT_TRUE(phone.send(static_cast<std::uint8_t>(PacketKind::MicAudio), pcm).ok());
    ++sent;
  };
  const auto burst_at = t0 + 3s;
  while (sent < 600) {
    const bool held = mono_now() >= t0 + 1s && mono_now() < burst_at;
    if (!held) {
      while (sent < 600 && taken_at(sent) <= mono_now()) send_payload();
    }
    record_until(held ? burst_at : taken_at(sent), true);
  }
  record_until(mono_now() + 300ms, true);
  tracker.finish(mono_now(), sent * kPayloadFrames);
  (void)parec->kill();
  (void)parec->wait();

  ASSERT_TRUE(tracker.synced()) << "the recording shows nothing that was sent";
  // Judged from 1.5 s after the burst: by then the backlog must be gone.
  const auto settled = burst_at + 1500ms;
  double worst = 0;
  std::size_t late_markers = 0;
  for (const auto& m : tracker.markers()) {
    if (m.at < settled) continue;
    ++late_markers;
    worst = std::max(worst, Ms(m.at - taken_at(m.frame / kPayloadFrames)).count());
  }
  EXPECT_GT(late_markers, 50u);
  // The goal is 40 ms (the benchmark checks it); what waits in a FIFO that
  // never drains is 120 ms or more.
  EXPECT_LT(worst, 80.0) << "the backlog still waits in the FIFO";
  std::size_t silences = 0;
  for (const auto& s : tracker.silences()) silences += s.at >= settled;
  for (const auto& j : tracker.jumps()) {
    if (j.at < settled) continue;
    EXPECT_LE(j.frames, 1) << "after frame " << j.before << ", " << j.frames << " sent frames are missing ("
                           << silences << " silences)";
  }
}

MEROVANE_ON_BOTH_SERVERS(AudioInstances);

}  // namespace
}  // namespace merovane
