// window_bench [SECONDS] [ROUNDS]: the window mode's cost under Xvfb
// (software GL, as on a virtual machine, a remote desktop or a machine
// without working GL drivers), whole process tree (the program and WebKit's
// web and network processes; the X server apart), in one run:
// - start: exec to the first painted frame of the window, beside a minimal
//   GTK 3 + WebKitGTK window serving the same pages (window_anchor);
// - idle CPU with no phone, on the home page, on the first-run guide and
//   minimised, beside the anchor window showing the same home page, and
//   with a phone connected that sends no video;
// - CPU while a simulated phone streams 720p30 with the live preview shown,
//   beside the window-less program (--headless) fed the same stream, and
//   again with the window minimised;
// - once, the anchor under each of WebKit's hardware-acceleration policies,
//   which tells what compositing costs on this machine.
// Each figure is the median of ROUNDS rounds (default 3) of SECONDS seconds
// (default 10); the arms take turns within a round.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "testkit/free_port.h"
#include "testkit/h264_stream.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/program_settings.h"
#include "testkit/temp_dir.h"
#include "x_window.h"

namespace {

using namespace merovane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoalIdlePercent = 5.0;
constexpr double kGoalStreamPercent = 30.0;
constexpr std::size_t kWidth = 1280, kHeight = 720, kFps = 30;
constexpr auto kPeriod = std::chrono::nanoseconds(1'000'000'000 / kFps);
// After the first paint: fonts, the first state and the core's start-up
// settle before the idle window opens; a stream's first frames likewise.
constexpr auto kSettle = 3s;
// The brand row of the sidebar (logo and name), present in the page's own
// markup: its first painting is the first contentful paint.
constexpr int kBrandRow = 36;
constexpr int kBrandWidth = 232;
constexpr int kPaintedColours = 6;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "window_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// CPU time (ms) of `root` and every process below it, from /proc.
double tree_cpu_ms(pid_t root) {
  std::map<pid_t, std::pair<pid_t, double>> all;  // pid -> (parent, cpu ms)
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string tok; rest >> tok;) f.push_back(tok);
    if (f.size() < 13) continue;
    all[std::stoi(name)] = {std::stoi(f[1]), (std::stod(f[11]) + std::stod(f[12])) * tick_ms};
  }
  double total = 0;
  for (const auto& [pid, info] : all) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        total += info.second;
        break;
      }
      const auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.first;
    }
  }
  return total;
}

// Per cent of one core that the tree spends over `span`.
double tree_percent(pid_t root, std::chrono::milliseconds span) {
  const double before = tree_cpu_ms(root);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const double after = tree_cpu_ms(root);
  return 100.0 * (after - before) / std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

using testkit::free_port;

class Xvfb {
 public:
  explicit Xvfb(const fs::path& dir) {
    const std::string log = (dir / "xvfb.log").string();
    server_.emplace("/bin/sh",
                    std::vector<std::string>{"-c", "exec Xvfb \"$@\" 2>\"$0\"", log, "-displayfd", "1", "-screen",
                                             "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                    std::vector<std::string>{});
    auto number = server_->read_line(20s);
    if (!number) die("no display from Xvfb: " + read_text(log));
    name_ = ":" + *number;
  }
  ~Xvfb() {
    ::kill(server_->pid(), SIGTERM);
    (void)server_->wait_exit(5s);
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<testkit::Program> server_;
  std::string name_;
};

struct Env {
  std::string display;
  fs::path home;
  fs::path ui_dir;
  testkit::SplitStream stream;
};

// A program (or the anchor) with a window, started fresh; its config
// folder holds `settings`.
struct Windowed {
  std::unique_ptr<testkit::TempDir> config;
  std::unique_ptr<testkit::Program> program;
  double first_paint_s = 0;
  unsigned long window = 0;

  ~Windowed() {
    if (program) {
      ::kill(program->pid(), SIGTERM);
      (void)program->wait_exit(10s);
    }
  }
};

std::unique_ptr<Windowed> start_window(const Env& env, const std::string& path, std::vector<std::string> args,
                                       const std::string& title, const json::Value& settings) {
  auto w = std::make_unique<Windowed>();
  w->config = std::make_unique<testkit::TempDir>();
  fs::create_directories(w->config->path() / "Merovane");
  (void)write_file((w->config->path() / "Merovane" / "settings.json").string(), json::to_string(settings));
  bench::XDisplay x(env.display);
  if (!x.ok()) die("cannot open " + env.display);
  const auto t0 = Clock::now();
  w->program = std::make_unique<testkit::Program>(
      path, std::move(args),
      std::vector<std::string>{"DISPLAY=" + env.display, "GDK_BACKEND=x11", "WAYLAND_DISPLAY",
                               "DBUS_SESSION_BUS_ADDRESS", "MEROVANE_LOG=warn",
                               "XDG_CONFIG_HOME=" + w->config->str(),
                               "XDG_CACHE_HOME=" + (env.home / "cache").string(),
                               "XDG_DATA_HOME=" + (env.home / "data").string()});
  const auto deadline = t0 + 30s;
  while (Clock::now() < deadline) {
    if (!w->window) {
      if (auto id = x.find_window(title)) w->window = *id;
    }
    if (w->window && x.colours_in_row(w->window, kBrandRow, kBrandWidth) >= kPaintedColours) {
      w->first_paint_s = std::chrono::duration<double>(Clock::now() - t0).count();
      return w;
    }
    if (w->program->wait_exit(0ms)) die(path + " ended: " + w->program->drain_stderr(1s));
    std::this_thread::sleep_for(2ms);
  }
  die("no painted window \"" + title + "\" from " + path);
}

json::Value base_settings(std::uint16_t port, bool guide_done) {
  json::Value s = testkit::program_settings(port);
  s.set("onboarding_done", guide_done);
  s.set("remember_devices", true);
  json::Value phone = json::Value::object();
  phone.set("id", testkit::HelloFields{}.device_id);
  phone.set("name", testkit::HelloFields{}.device_name);
  s.set("trusted", json::Value(json::Array{phone}));
  return s;
}

// A simulated phone, already trusted, streaming the clip at 30 frames per
// second from its own thread, round and round, until it is dropped; with
// `video_on` false it sends no video and only answers the PC's pings, as a
// connected phone does, which keeps the session and its latency figure up.
class Streamer {
 public:
  Streamer(std::uint16_t port, const testkit::SplitStream& stream, bool video_on = true) {
    std::optional<Result<testkit::PhoneSim>> phone;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      phone.emplace(testkit::PhoneSim::connect(port));
      if (phone->ok()) break;
    }
    if (!phone || !phone->ok()) die("the phone cannot connect");
    phone_.emplace(std::move(**phone));
    if (!phone_->handshake(testkit::HelloFields{}).ok()) die("handshake");
    if (!phone_->send_video_config(kWidth, kHeight, kFps, 0, video_on).ok()) die("send config");
    if (!video_on) {
      thread_ = std::thread([this] {
        while (!stop_) {
          auto ping = phone_->read_kind(PacketKind::Ping, 200ms);
          if (ping.ok() && !phone_->send(static_cast<std::uint8_t>(PacketKind::Pong), ping->payload).ok()) return;
        }
      });
      return;
    }
    if (!phone_->send(static_cast<std::uint8_t>(PacketKind::CodecConfig), stream.config).ok()) die("codec config");
    thread_ = std::thread([this, &stream] {
      const auto start = Clock::now();
      for (std::size_t i = 0; !stop_; ++i) {
        std::this_thread::sleep_until(start + i * kPeriod);
        const auto& unit = stream.units[i % stream.units.size()];
        if (!phone_->send(static_cast<std::uint8_t>(PacketKind::VideoFrame), unit.bytes,
                          unit.keyframe ? PacketFlags::Keyframe : std::uint8_t{0})
                 .ok())
          return;
      }
    });
  }
  ~Streamer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    (void)phone_->send(PacketKind::Bye);
  }

 private:
  std::optional<testkit::PhoneSim> phone_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto span = std::chrono::milliseconds(seconds * 1000);
  if (!find_program("Xvfb", default_search_path())) die("Xvfb is needed");
  testkit::TempDir home;
  Env env;
  env.home = home.path();
  env.ui_dir = MEROVANE_UI_DIR;
  const fs::path clip = home.path() / "phone-720p30.h264";
  // Two seconds, a keyframe a second: sent round and round.
  if (!testkit::encode_test_stream(clip, kWidth, kHeight, 2 * kFps)) die("FFmpeg with libx264 is needed");
  auto bytes = testkit::read_bytes(clip);
  if (!bytes) die("cannot read the clip");
  env.stream = testkit::split_annexb(*bytes);
  if (env.stream.units.size() < kFps) die("the clip is too short");
  Xvfb xvfb(home.path());
  env.display = xvfb.name();
  const std::string load_before = load();

  std::map<std::string, std::vector<double>> figures;
  const auto anchor_args = [&](const char* policy) { return std::vector<std::string>{env.ui_dir.string(), policy}; };
  for (int round = 0; round < rounds; ++round) {
    {
      auto w = start_window(env, MEROVANE_PROGRAM, {}, "Merovane", base_settings(free_port(), true));
      figures["paint program"].push_back(w->first_paint_s);
      std::this_thread::sleep_for(kSettle);
      figures["idle home"].push_back(tree_percent(w->program->pid(), span));
      bench::XDisplay x(env.display);
      x.unmap(w->window);
      std::this_thread::sleep_for(1s);
      figures["idle minimised"].push_back(tree_percent(w->program->pid(), span));
    }
    {
      const std::uint16_t port = free_port();
      auto w = start_window(env, MEROVANE_PROGRAM, {}, "Merovane", base_settings(port, true));
      Streamer phone(port, env.stream, false);
      std::this_thread::sleep_for(kSettle);
      figures["idle phone"].push_back(tree_percent(w->program->pid(), span));
    }
    {
      auto w = start_window(env, MEROVANE_WINDOW_ANCHOR, anchor_args("never"), "anchor", json::Value::object());
      figures["paint anchor"].push_back(w->first_paint_s);
      std::this_thread::sleep_for(kSettle);
      figures["idle anchor"].push_back(tree_percent(w->program->pid(), span));
    }
    {
      auto w = start_window(env, MEROVANE_PROGRAM, {}, "Merovane", base_settings(free_port(), false));
      std::this_thread::sleep_for(kSettle);
      figures["idle guide"].push_back(tree_percent(w->program->pid(), span));
    }
    {
      const std::uint16_t port = free_port();
      auto w = start_window(env, MEROVANE_PROGRAM, {}, "Merovane", base_settings(port, true));
      Streamer phone(port, env.stream);
      std::this_thread::sleep_for(kSettle);
      figures["stream window"].push_back(tree_percent(w->program->pid(), span));
      bench::XDisplay x(env.display);
      x.unmap(w->window);
      std::this_thread::sleep_for(1s);
      figures["stream minimised"].push_back(tree_percent(w->program->pid(), span));
    }
    {
      testkit::TempDir config;
      const std::uint16_t port = free_port();
      (void)testkit::write_program_settings(config.path(), base_settings(port, true));
      testkit::Program program(MEROVANE_PROGRAM, {"--headless"},
                               {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
      if (!program.wait_for_line("PORT ", 10s)) die("no PORT line from --headless");
      std::atomic<bool> reading{true};
      // A full pipe would stall the program's STATS lines.
      std::thread drain([&] {
        while (reading) (void)program.read_line(100ms);
      });
      {
        Streamer phone(port, env.stream);
        std::this_thread::sleep_for(kSettle);
        figures["stream headless"].push_back(tree_percent(program.pid(), span));
      }
      reading = false;
      drain.join();
    }
    std::fprintf(stderr, "window_bench: round %d of %d done\n", round + 1, rounds);
  }
  std::map<std::string, double> policy;
  for (const char* p : {"always", "on-demand", "never"}) {
    auto w = start_window(env, MEROVANE_WINDOW_ANCHOR, anchor_args(p), "anchor", json::Value::object());
    std::this_thread::sleep_for(kSettle);
    policy[p] = tree_percent(w->program->pid(), span);
  }

  const auto m = [&](const char* k) { return median(figures[k]); };
  const double idle = std::max({m("idle home"), m("idle guide"), m("idle phone"), m("idle minimised")});
  const double stream = m("stream window");
  std::printf("window mode under Xvfb, whole process tree, median of %d rounds of %d s; load %s (before) %s (after)\n",
              rounds, seconds, load_before.c_str(), load().c_str());
  std::printf("%-54s %10s %12s %8s\n", "", "program", "anchor", "ratio");
  std::printf("%-54s %9.3fs %11.3fs %7.2fx\n", "exec -> first paint (anchor: minimal window)", m("paint program"),
              m("paint anchor"), m("paint program") / m("paint anchor"));
  std::printf("%-54s %9.1f%% %11.1f%%\n", "idle, no phone, home page (anchor: same page)", m("idle home"),
              m("idle anchor"));
  std::printf("%-54s %9.1f%%\n", "idle, no phone, first-run guide", m("idle guide"));
  std::printf("%-54s %9.1f%%\n", "idle, no phone, window minimised", m("idle minimised"));
  std::printf("%-54s %9.1f%%\n", "idle, phone connected, no video", m("idle phone"));
  std::printf("%-54s %9.1f%% %11.1f%% %7.2fx\n", "streaming 720p30, preview shown (anchor: --headless)", stream,
              m("stream headless"), stream / m("stream headless"));
  std::printf("%-54s %9.1f%% %11.1f%% %7.2fx\n", "streaming 720p30, window minimised", m("stream minimised"),
              m("stream headless"), m("stream minimised") / m("stream headless"));
  std::printf("anchor idle by hardware-acceleration policy: always %.1f%%, on-demand %.1f%%, never %.1f%%\n",
              policy["always"], policy["on-demand"], policy["never"]);
  std::printf("goal: idle <= %.0f%% of a core: %s (%.1f%%)\n", kGoalIdlePercent,
              idle <= kGoalIdlePercent ? "met" : "MISSED", idle);
  std::printf("goal: streaming with the preview <= %.0f%% of a core: %s (%.1f%%)\n", kGoalStreamPercent,
              stream <= kGoalStreamPercent ? "met" : "MISSED", stream);
  return 0;
}
