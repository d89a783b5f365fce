// startup_bench [RUNS] [OTHER_PROGRAM...]: the window-less program's start,
// from exec to its PORT line, and its resident memory once idle, beside an
// empty program and an empty program linked with GTK and WebKitGTK (what
// the window-less mode paid while it linked the window layer), all in the
// same run. Each figure is the median of RUNS starts (default 21), the
// programs taking turns so that a busy moment of the machine hits all
// alike. Any further program named (another build, say) is measured as the
// window-less program too.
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

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::vector<Subject> subjects{
      {"empty program", MEROVANE_ANCHOR, {}},
      {"empty program + GTK/WebKitGTK", MEROVANE_ANCHOR_WINDOW_LIBS, {}},
      {"merovane --headless", MEROVANE_PROGRAM, {"--headless"}},
      // The stale sound-server module clean-up runs pactl before the core
      // starts; with no pactl to find, this shows what that run costs.
      {"merovane --headless, no pactl on PATH", MEROVANE_PROGRAM, {"--headless"}, {"PATH=/nonexistent"}},
  };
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

  std::printf("exec -> PORT line and resident memory %.1f s later; median of %d starts (best)\n",
              std::chrono::duration<double>(kIdleAfter).count(), runs);
  std::printf("%-44s %10s %9s %10s\n", "", "start ms", "(best)", "idle RSS MB");
  for (const auto& s : subjects) {
    std::printf("%-44s %10.2f %9.2f %10.1f\n", s.label.c_str(), median(s.start_ms), best(s.start_ms),
                median(s.rss_mb));
  }
  const Subject& program = subjects[2];
  const double start = median(program.start_ms), anchor = median(subjects[0].start_ms);
  const double rss = median(program.rss_mb);
  std::printf("merovane --headless: %.2f ms over the empty program; start %.2f ms (goal <= %.0f: %s), idle RSS %.1f MB "
              "(goal <= %.0f: %s)\n",
              start - anchor, start, kGoalStartMs, start <= kGoalStartMs ? "met" : "MISSED", rss, kGoalRssMb,
              rss <= kGoalRssMb ? "met" : "MISSED");
  std::printf("load average before %s, after %s\n", load_before.c_str(), load().c_str());
  return 0;
}
