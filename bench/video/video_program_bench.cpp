// video_program_bench [seconds] [rounds] [cases]: the real window-less
// program fed by the simulated phone over loopback with x264 baseline streams
// made by FFmpeg, sent at real-time pace: 720p30, 1080p60 and 2160p30 (or the
// comma-separated names in `cases`), each once as a landscape camera and
// once held upright (phone rotation 90). Beside it, the anchor: OpenH264
// alone decoding the same stream at the same pace in a process of its own.
// Every figure is over the frames output after the first second and the
// median of `rounds` rounds, the three runs of a case taken in turn:
// - CPU per frame of the whole process (all threads, from /proc), and its
//   ratio to the anchor's (per frame decoded); the goals take the median of
//   the rounds' ratios, each program run against its own round's anchor,
//   and every round's ratio is printed;
// - the output step per frame: CPU of "video-out" plus the frame pool;
// - minor page faults per frame;
// - frames dropped: "drop" is the program's counter over the window, "lost"
//   the frames sent but never output over the whole run, warm-up included;
//   for the anchor, the frames it decoded so late that the program would
//   have dropped them, which tells a loaded machine from a slow program.
// Each program run starts a fresh process, so no run inherits another's
// allocator state. VIDEO_BENCH_PROGRAM names another build to measure. At
// 720p30 the preview (a JPEG of every fourth frame or so) is most of the
// program's own work, so its ratio is the highest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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
#include "video/h264_decoder.h"

namespace {

using namespace merovane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBacklog = 3;

// One stream the phone sends: its size and frame rate.
struct Case {
  const char* name;
  std::size_t width, height, fps;
  std::size_t warm_frames() const { return fps; }
  std::chrono::nanoseconds period() const { return std::chrono::nanoseconds(1'000'000'000 / fps); }
};
constexpr Case kCases[] = {
    {"720p30", 1280, 720, 30},
    {"1080p60", 1920, 1080, 60},
    {"2160p30", 3840, 2160, 30},
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "video_program_bench: %s\n", why.c_str());
  std::exit(1);
}

// What one process spent: CPU of all its threads, minor faults, and the CPU
// of its threads by name (for the program only).
struct Usage {
  double cpu_ms = 0;
  double minflt = 0;
  std::map<std::string, double> thread_ms;
};

Usage operator-(const Usage& a, const Usage& b) {
  Usage d{a.cpu_ms - b.cpu_ms, a.minflt - b.minflt, {}};
  for (const auto& [name, ms] : a.thread_ms) {
    const auto it = b.thread_ms.find(name);
    d.thread_ms[name] = ms - (it == b.thread_ms.end() ? 0.0 : it->second);
  }
  return d;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pool's helpers share one name; the other threads keep theirs.
std::string thread_class(std::string comm) {
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
  return comm.starts_with("frame-pool") ? "frame-pool" : comm;
}

// /proc/<pid>/stat: utime and stime (clock ticks, fields 14 and 15) and
// minflt (field 10) of the whole process, dead threads included; the
// threads' own CPU from schedstat (nanoseconds).
Usage process_usage(pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid);
  const std::string stat = read_text(dir / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) die("cannot read " + (dir / "stat").string());
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> f{"pid", "comm"};
  for (std::string tok; rest >> tok;) f.push_back(tok);
  if (f.size() < 16) die("short " + (dir / "stat").string());
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  Usage u;
  u.minflt = std::stod(f[9]);
  u.cpu_ms = (std::stod(f[13]) + std::stod(f[14])) * tick_ms;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
    std::istringstream sched(read_text(task.path() / "schedstat"));
    double ns = 0;
    if (sched >> ns) u.thread_ms[thread_class(read_text(task.path() / "comm"))] += ns / 1e6;
  }
  return u;
}

struct Stream {
  Case c;
  testkit::SplitStream split;
};

Stream make_stream(const fs::path& dir, const Case& c, std::size_t frames) {
  auto ffmpeg = testkit::ffmpeg_path();
  if (!ffmpeg) die("FFmpeg with libx264 is needed to make the stream");
  const fs::path out = dir / (std::string("phone-") + c.name + ".h264");
  ProcessSpec spec;
  // A phone's encoder: baseline, no B-frames, one slice, a keyframe a second.
  spec.argv = {*ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                   ":rate=" + std::to_string(c.fps),
               "-frames:v", std::to_string(frames), "-c:v", "libx264", "-profile:v", "baseline",
               "-bf", "0", "-g", std::to_string(c.fps), "-pix_fmt", "yuv420p", "-x264-params",
               "sliced-threads=0:slices=1", "-f", "h264", out.string()};
  auto r = run_process(spec);
  if (!r.ok() || !r->status.success()) die("FFmpeg could not encode the stream");
  auto bytes = testkit::read_bytes(out);
  if (!bytes) die("cannot read the stream");
  Stream s{c, testkit::split_annexb(*bytes)};
  if (s.split.units.size() < c.warm_frames() + c.fps) die("the stream is too short");
  return s;
}

struct RunResult {
  Usage measured;          // after the warm-up frames
  std::size_t frames = 0;  // frames decoded (and, by the program, output) meanwhile
  std::uint64_t out_frames = 0, dropped = 0, sent = 0;
  std::string vcam;
};

// The anchor: OpenH264 alone, paced like the phone, in a child process.
RunResult paced_decoder(const Stream& s) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    auto dec = H264Decoder::create();
    if (!dec) ::_exit(2);
    (void)dec->decode(s.split.config);
    rusage before{};
    double late = 0;
    const auto period = s.c.period();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < s.split.units.size(); ++i) {
      std::this_thread::sleep_until(start + i * period);
      if (i == s.c.warm_frames()) ::getrusage(RUSAGE_SELF, &before);
      auto r = dec->decode(s.split.units[i].bytes);
      if (!r.ok()) ::_exit(3);
      // The program holds at most 3 frames waiting for its decoder, then
      // drops; a decoder this far behind would have lost the frame there.
      if (Clock::now() > start + (i + kBacklog + 1) * period) ++late;
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto ms = [](const rusage& u) {
      return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
    };
    const double out[3] = {ms(after) - ms(before),
                           static_cast<double>(after.ru_minflt - before.ru_minflt), late};
    if (::write(fds[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  double got[3] = {0, 0, 0};
  const bool read_ok = ::read(fds[0], got, sizeof got) == static_cast<ssize_t>(sizeof got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read_ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the paced decoder failed");
  RunResult r;
  r.measured.cpu_ms = got[0];
  r.measured.minflt = got[1];
  r.frames = s.split.units.size() - s.c.warm_frames();
  r.sent = r.out_frames = s.split.units.size();
  r.dropped = static_cast<std::uint64_t>(got[2]);
  return r;
}

using testkit::free_port;

// The number after " key=" in a STATS line (0 when it is missing).
std::uint64_t stat_value(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return 0;
  return std::strtoull(line.c_str() + at + key.size() + 2, nullptr, 10);
}

// What the program had done when it printed a STATS line, with the
// process's usage read the moment the line arrived (the line is printed
// right after the counters are read, once a second).
struct Mark {
  Usage usage;
  std::uint64_t frames = 0, dropped = 0;
  std::string line;
};

// Reads the program's output on its own thread (a full pipe would stall the
// program). When armed, it marks the next STATS line.
class OutputReader {
 public:
  OutputReader(testkit::Program& p) : pid_(p.pid()), thread_([this, &p] { run(p); }) {}
  ~OutputReader() {
    stop_ = true;
    thread_.join();
  }
  bool wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& l : seen_)
          if (l.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void arm() {
    std::lock_guard lock(mutex_);
    mark_.reset();
    armed_ = true;
  }
  // The mark of the first STATS line after arm(), waiting for it.
  Mark wait_mark(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (mark_) return *mark_;
      }
      std::this_thread::sleep_for(5ms);
    }
    die("no STATS line from the program");
  }

 private:
  void run(testkit::Program& p) {
    while (!stop_) {
      auto line = p.read_line(100ms);
      if (!line) continue;
      const bool stats = line->starts_with("STATS ");
      std::lock_guard lock(mutex_);
      if (stats && armed_) {
        armed_ = false;
        mark_ = Mark{process_usage(pid_), stat_value(*line, "frames"), stat_value(*line, "dropped"),
                     *line};
      } else if (!stats && seen_.size() < 64) {
        seen_.push_back(*line);
      }
    }
  }

  pid_t pid_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  bool armed_ = false;
  std::optional<Mark> mark_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

RunResult program_run(const Stream& s, std::uint32_t rotation) {
  testkit::TempDir config;
  const std::uint16_t port = free_port();
  (void)testkit::write_program_settings(config.path(), testkit::program_settings(port));
  const char* other = std::getenv("VIDEO_BENCH_PROGRAM");
  testkit::Program program(other != nullptr ? other : MEROVANE_PROGRAM, {"--headless"},
                           {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
  OutputReader out(program);
  if (!out.wait_for("PORT ", 10s)) die("the program printed no PORT line");
  auto phone = testkit::PhoneSim::connect(port);
  if (!phone.ok()) die("connect: " + phone.error().message());
  if (!phone->handshake(testkit::HelloFields{}).ok()) die("handshake");

  if (!phone->send_video_config(s.c.width, s.c.height, s.c.fps, rotation).ok()) die("send config");
  if (!phone->send(static_cast<std::uint8_t>(PacketKind::CodecConfig), s.split.config).ok())
    die("send codec config");

  RunResult r;
  const auto period = s.c.period();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < s.split.units.size(); ++i) {
    std::this_thread::sleep_until(start + i * period);
    // The window opens at the first STATS line after the warm-up.
    if (i == s.c.warm_frames()) out.arm();
    const auto& unit = s.split.units[i];
    if (!phone->send(static_cast<std::uint8_t>(PacketKind::VideoFrame), unit.bytes,
                     unit.keyframe ? PacketFlags::Keyframe : std::uint8_t{0})
             .ok())
      die("send frame");
    ++r.sent;
  }
  const Mark first = out.wait_mark(2500ms);
  // It closes at the first one after every frame sent was output or
  // dropped (a busy machine may leave some in the socket a while), or 3 s on.
  const auto give_up = start + s.split.units.size() * period + 3s;
  Mark last;
  do {
    out.arm();
    last = out.wait_mark(2500ms);
  } while (last.frames + last.dropped < r.sent && Clock::now() < give_up);
  r.measured = last.usage - first.usage;
  r.frames = last.frames - first.frames;
  r.out_frames = last.frames;
  r.dropped = last.dropped - first.dropped;
  const auto vcam = last.line.find(" vcam=");
  r.vcam = vcam == std::string::npos ? "?" : last.line.substr(vcam + 6, last.line.find(' ', vcam + 6) - vcam - 6);
  (void)phone->send(PacketKind::Bye);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Summary {
  double cpu = 0, faults = 0, step = 0, out = 0, pool = 0, decode = 0;
  std::uint64_t dropped = 0, lost = 0;  // the worst round's
  std::vector<double> cpu_rounds;       // CPU per frame of each round, in order
};

Summary summarise(const std::vector<RunResult>& runs) {
  std::vector<double> cpu, faults, step, out, pool, decode;
  Summary s;
  for (const RunResult& r : runs) {
    const double n = static_cast<double>(r.frames);
    const auto thread = [&](const char* name) {
      const auto it = r.measured.thread_ms.find(name);
      return it == r.measured.thread_ms.end() ? 0.0 : it->second / n;
    };
    cpu.push_back(r.measured.cpu_ms / n);
    faults.push_back(r.measured.minflt / n);
    out.push_back(thread("video-out"));
    pool.push_back(thread("frame-pool"));
    decode.push_back(thread("video"));
    step.push_back(out.back() + pool.back());
    s.dropped = std::max(s.dropped, r.dropped);
    s.lost = std::max(s.lost, r.sent > r.out_frames ? r.sent - r.out_frames : 0);
  }
  s.cpu_rounds = cpu;
  s.cpu = median(cpu);
  s.faults = median(faults);
  s.step = median(step);
  s.out = median(out);
  s.pool = median(pool);
  s.decode = median(decode);
  return s;
}

std::string load_average() {
  std::string s = read_text("/proc/loadavg");
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}


// The goals a case's runs are judged by; a limit of 0 is no goal.
struct Goals {
  double landscape_ratio = 0, upright_ratio = 0, faults = 0, step_ms = 0;
};

Goals goals_of(const Case& c) {
  if (std::string_view(c.name) == "1080p60") return {1.2, 1.3, 50, 2.0};
  if (std::string_view(c.name) == "2160p30") return {0, 1.15, 20, 0};
  return {};
}

// Runs one case and prints its table; false when a goal was not met.
bool run_case(const Case& c, const fs::path& dir, std::size_t seconds, std::size_t rounds) {
  const Stream stream = make_stream(dir, c, c.warm_frames() + seconds * c.fps);

  std::vector<RunResult> anchor, landscape, upright;
  std::string vcam;
  for (std::size_t round = 0; round < rounds; ++round) {
    anchor.push_back(paced_decoder(stream));
    landscape.push_back(program_run(stream, 0));
    upright.push_back(program_run(stream, 90));
    vcam = upright.back().vcam;
  }
  const Summary a = summarise(anchor);
  const Summary l = summarise(landscape);
  const Summary u = summarise(upright);

  std::printf("\n%s: %zux%zu baseline, %zu frames at %zu fps after %zu warm-up frames, median of %zu rounds; camera: %s\n",
              c.name, c.width, c.height, stream.split.units.size() - c.warm_frames(), c.fps,
              c.warm_frames(), rounds, vcam.c_str());
  std::printf("%-22s %9s %7s %9s %9s %9s %9s %8s %6s %6s\n", "run (ms per frame)", "CPU", "ratio",
              "video", "video-out", "pool", "step", "faults", "drop", "lost");
  const auto row = [&](const char* name, const Summary& s, bool program) {
    if (!program) {
      std::printf("%-22s %9.2f %7s %9s %9s %9s %9s %8.1f %6s %6llu  (late: more than %zu frames behind)\n",
                  name, s.cpu, "1.00", "-", "-", "-", "-", s.faults, "-",
                  static_cast<unsigned long long>(s.dropped), kBacklog);
      return;
    }
    std::printf("%-22s %9.2f %7.2f %9.2f %9.2f %9.2f %9.2f %8.1f %6llu %6llu\n", name, s.cpu,
                s.cpu / a.cpu, s.decode, s.out, s.pool, s.step, s.faults,
                static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.lost));
  };
  row("paced OpenH264 alone", a, false);
  row("program, landscape", l, true);
  row("program, upright", u, true);
  // The decoder alone varies from process to process too; each round's
  // figure shows how far apart runs of the same work lie on this machine.
  std::printf("CPU per frame by round:");
  for (const auto& [name, sum] : {std::pair<const char*, const Summary*>{"anchor", &a}, {"landscape", &l},
                                  {"upright", &u}}) {
    std::printf(" %s", name);
    for (const double v : sum->cpu_rounds) std::printf(" %.2f", v);
    std::printf(";");
  }
  std::printf("\n");

  // The machine's speed drifts over minutes; a round's runs follow each
  // other within a minute, so each is judged against its own round's anchor
  // and the goal takes the median of those ratios.
  const auto round_ratios = [&a](const Summary& p) {
    std::vector<double> r;
    for (std::size_t k = 0; k < p.cpu_rounds.size() && k < a.cpu_rounds.size(); ++k)
      r.push_back(p.cpu_rounds[k] / a.cpu_rounds[k]);
    return r;
  };
  const std::vector<double> lr = round_ratios(l), ur = round_ratios(u);
  std::printf("CPU ratio to the same round's anchor by round: landscape");
  for (const double v : lr) std::printf(" %.2f", v);
  std::printf("; upright");
  for (const double v : ur) std::printf(" %.2f", v);
  const double l_ratio = median(lr), u_ratio = median(ur);
  std::printf("\nCPU ratio to the same round's anchor, median: landscape %.2f, upright %.2f\n", l_ratio, u_ratio);

  const Goals g = goals_of(c);
  bool all = true;
  const auto goal = [&all](const std::string& what, bool met) {
    std::printf("  %-52s %s\n", what.c_str(), met ? "met" : "NOT MET");
    all = all && met;
  };
  char text[96];
  std::printf("goals:\n");
  if (g.landscape_ratio > 0) {
    std::snprintf(text, sizeof text, "landscape CPU <= %.2fx the paced decoder", g.landscape_ratio);
    goal(text, l_ratio <= g.landscape_ratio);
  }
  if (g.upright_ratio > 0) {
    std::snprintf(text, sizeof text, "upright CPU <= %.2fx the paced decoder", g.upright_ratio);
    goal(text, u_ratio <= g.upright_ratio);
  }
  goal("0 frames dropped", l.dropped + l.lost + u.dropped + u.lost == 0);
  if (g.faults > 0) {
    std::snprintf(text, sizeof text, "<= %.0f minor faults per frame", g.faults);
    goal(text, l.faults <= g.faults && u.faults <= g.faults);
  }
  if (g.step_ms > 0) {
    std::snprintf(text, sizeof text, "output step <= %.0f ms", g.step_ms);
    goal(text, l.step <= g.step_ms && u.step <= g.step_ms);
  }
  std::fflush(stdout);
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t seconds = argc > 1 ? std::stoul(argv[1]) : 10;
  const std::size_t rounds = argc > 2 ? std::stoul(argv[2]) : 3;
  const std::string wanted = argc > 3 ? std::string(",") + argv[3] + "," : "";
  testkit::TempDir dir;
  std::printf("load average before: %s\n", load_average().c_str());
  std::fflush(stdout);
  for (const Case& c : kCases) {
    if (!wanted.empty() && wanted.find(std::string(",") + c.name + ",") == std::string::npos) continue;
    run_case(c, dir.path(), seconds, rounds);
  }
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
