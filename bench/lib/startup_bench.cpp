// startup_bench [RUNS] [OTHER_PROGRAM...]: the window-less program's start,
// from exec to its PORT line, and its resident memory once idle, beside an
// empty program and an empty program linked with GTK and WebKitGTK (what
// the window-less mode paid while it linked the window layer), all in the
// same run. Each figure is the median of RUNS starts (default 21), the
// programs taking turns so that a busy moment of the machine hits all
// alike. Any further program named (another build, say) is measured as the
// window-less program too.
//
// The program's first step asks the sound server for stale modules, so its
// start depends on the server: it is measured with a private PulseAudio and a
// private PipeWire running (what users have; the goal is judged on the slower
// of the two), with no server to answer and with no pactl at all. Beside
// each median it prints the worst start and how many starts took more than
// 5 ms over the median: a start that paid for a nap shows there, where the
// median hides it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/program.h"
#include "testkit/sound_server.h"
#include "testkit/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kGoalStartMs = 15.0;
constexpr double kGoalRssMb = 15.0;
// Long enough for the start-up threads to settle into their idle waits.
constexpr auto kIdleAfter = 500ms;

struct Subject {
  std::string label;
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env = {};
  std::vector<double> start_ms = {}, rss_mb = {};
};

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// A start this far over the program's own median paid for something the
// others did not (a nap while waiting for a tool, say), not for the machine.
constexpr double kSlowOverMedianMs = 5.0;

std::size_t slow_starts(const std::vector<double>& v) {
  const double m = median(v);
  return static_cast<std::size_t>(
      std::count_if(v.begin(), v.end(), [m](double x) { return x > m + kSlowOverMedianMs; }));
}

void measure(Subject& s, const std::string& config) {
  const auto t0 = Clock::now();
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + config, "MEROVANE_LOG=warn"};
  env.insert(env.end(), s.env.begin(), s.env.end());
  merovane::testkit::Program p(s.path, s.args, env);
  if (!p.wait_for_line("PORT ", 20s)) {
    std::fprintf(stderr, "startup_bench: no PORT line from %s: %s\n", s.path.c_str(), p.drain_stderr(1s).c_str());
    std::exit(1);
  }
  s.start_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  std::this_thread::sleep_for(kIdleAfter);
  s.rss_mb.push_back(rss_mb(p.pid()));
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// What points a client at the server that was started last.
std::vector<std::string> client_env() {
  std::vector<std::string> env;
  for (const char* name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_COOKIE", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    env.push_back(value != nullptr ? std::string(name) + "=" + value : std::string(name));
  }
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  using merovane::testkit::SoundServer;
  using merovane::testkit::SoundServerKind;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::vector<Subject> subjects{
      {"empty program", MEROVANE_ANCHOR, {}},
      {"empty program + GTK/WebKitGTK", MEROVANE_ANCHOR_WINDOW_LIBS, {}},
  };
  // Each server's client settings are taken as it starts, so that both can
  // run at once and the subjects still take turns.
  std::vector<std::unique_ptr<SoundServer>> servers;
  const std::size_t first_program = subjects.size();
  for (const SoundServerKind kind : {SoundServerKind::PulseAudio, SoundServerKind::PipeWire}) {
    const std::string label = std::string("merovane --headless, ") + kind_name(kind) + " running";
    auto server = SoundServer::start(kind);
    if (!server.ok()) {
      std::printf("%s: not measured, the server did not start: %s\n", label.c_str(), server.error().message().c_str());
      continue;
    }
    servers.push_back(std::move(server).value());
    subjects.push_back({label, MEROVANE_PROGRAM, {"--headless"}, client_env()});
  }
  const std::size_t end_program = subjects.size();
  subjects.push_back({"merovane --headless, no sound server", MEROVANE_PROGRAM, {"--headless"},
                      {"PULSE_SERVER=unix:/nonexistent/native"}});
  // With no pactl to find, this shows what the clean-up's run costs.
  subjects.push_back({"merovane --headless, no pactl on PATH", MEROVANE_PROGRAM, {"--headless"}, {"PATH=/nonexistent"}});
  // Without a server to judge by, the goal falls to the no-server start.
  const std::size_t judged_end = end_program > first_program ? end_program : first_program + 1;
  for (int i = 2; i < argc; ++i) subjects.push_back({std::string(argv[i]) + " --headless", argv[i], {"--headless"}});

  const std::string load_before = load();
  // One throw-away round warms the page cache for every program.
  for (int round = -1; round < runs; ++round) {
    for (auto& s : subjects) {
      merovane::testkit::TempDir config;
      measure(s, config.str());
      if (round < 0) {
        s.start_ms.clear();
        s.rss_mb.clear();
      }
    }
  }

  std::printf("exec -> PORT line and resident memory %.1f s later; median of %d starts (best, worst, "
              "starts over the median + %.0f ms)\n",
              std::chrono::duration<double>(kIdleAfter).count(), runs, kSlowOverMedianMs);
  std::printf("%-44s %10s %9s %9s %6s %10s\n", "", "start ms", "(best)", "(worst)", "slow", "idle RSS MB");
  for (const auto& s : subjects) {
    std::printf("%-44s %10.2f %9.2f %9.2f %6zu %10.1f\n", s.label.c_str(), median(s.start_ms), best(s.start_ms),
                worst(s.start_ms), slow_starts(s.start_ms), median(s.rss_mb));
  }
  // The slowest of the starts with a server running, and its memory.
  std::size_t judged = first_program;
  for (std::size_t k = first_program; k < judged_end; ++k)
    if (median(subjects[k].start_ms) > median(subjects[judged].start_ms)) judged = k;
  const Subject& program = subjects[judged];
  const double start = median(program.start_ms), anchor = median(subjects[0].start_ms);
  const double rss = median(program.rss_mb);
  std::printf("%s: %.2f ms over the empty program; start %.2f ms (goal <= %.0f: %s), idle RSS %.1f MB "
              "(goal <= %.0f: %s)\n",
              program.label.c_str(), start - anchor, start, kGoalStartMs, start <= kGoalStartMs ? "met" : "MISSED", rss, kGoalRssMb,
              rss <= kGoalRssMb ? "met" : "MISSED");
  std::size_t slow = 0;
  for (std::size_t k = first_program; k < judged_end; ++k) slow += slow_starts(subjects[k].start_ms);
  std::printf("slow starts with a server running: %zu of %zu (goal none: %s)\n", slow,
              (judged_end - first_program) * static_cast<std::size_t>(runs), slow == 0 ? "met" : "MISSED");
  std::printf("load average before %s, after %s\n", load_before.c_str(), load().c_str());
  return 0;
}
