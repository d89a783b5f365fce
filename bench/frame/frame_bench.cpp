// Each of our frame operations next to the nearest libyuv operation, in the
// same run so that the machine's load is shared. libyuv runs on one thread;
// ours runs with the worker pool on and, for reference, with it off. Every
// case runs in a process of its own: the allocator's thresholds move with
// what was freed before (a 2160p case would hide the page faults a 1080p case
// pays alone), so no case may inherit another's. Figures are medians of
// repetitions (5 unless --benchmark_repetitions says otherwise). The table at
// the end gives per operation ours on one thread / libyuv as the ratio, then
// the pool's time and its ratio.

#include <benchmark/benchmark.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>
#include <turbojpeg.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/parallel.h"
#include "frame/blurred_fill.h"
#include "frame/fit.h"
#include "frame/jpeg_preview.h"
#include "frame/output_stages.h"
#include "frame/placeholder.h"
#include "frame/rotate.h"
#include "frame/scale.h"
#include "testkit/h264_stream.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

Frame noise_frame(std::size_t w, std::size_t h) {
  Frame f = make_frame(w, h);
  std::mt19937 rng(7);
  for (auto& b : f.data) b = static_cast<std::uint8_t>(rng());
  return f;
}

// Camera-like content for the encoder: gradients and mild grain (noise would
// measure the entropy coder on an image no camera produces).
Frame smooth_frame(std::size_t w, std::size_t h) {
  Frame f = make_frame(w, h);
  std::mt19937 rng(9);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      f.y()[y * w + x] = static_cast<std::uint8_t>(40 + (x + y) * 150 / (w + h) + rng() % 6);
  for (std::size_t k = 0; k < f.chroma_size(); ++k) {
    f.u()[k] = static_cast<std::uint8_t>(110 + k % 40);
    f.v()[k] = static_cast<std::uint8_t>(140 - k % 30);
  }
  return f;
}

// A picture with edges, text and colour fields: FFmpeg's test picture, as a
// decoded camera frame would reach the output thread. Empty without FFmpeg.
Frame test_picture(std::size_t w, std::size_t h) {
  const auto ffmpeg = testkit::ffmpeg_path();
  if (!ffmpeg) return {};
  testkit::TempDir dir;
  const std::string raw = dir.str() + "/picture.yuv";
  ProcessSpec spec;
  spec.argv = {*ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v", "1",
               "-f", "rawvideo", "-pix_fmt", "yuv420p", raw};
  const auto r = run_process(spec);
  if (!r.ok() || !r->status.success()) return {};
  const auto bytes = testkit::read_bytes(raw);
  Frame f = make_frame(w, h);
  if (!bytes || bytes->size() != f.data.size()) return {};
  std::copy(bytes->begin(), bytes->end(), f.data.begin());
  return f;
}

int i(std::size_t n) { return static_cast<int>(n); }

struct Size {
  const char* name;
  std::size_t w, h;
};
constexpr Size k1080{"1080p", 1920, 1080};
constexpr Size k2160{"2160p", 3840, 2160};
constexpr Size k720{"720p", 1280, 720};

using Op = std::function<void(const Frame&, Frame&)>;

// Every registered case by name, in order, for the parent to run one by one.
std::vector<std::string>& case_names() {
  static std::vector<std::string> names;
  return names;
}

benchmark::internal::Benchmark* add_case(const std::string& name,
                                         std::function<void(benchmark::State&)> body) {
  case_names().push_back(name);
  return benchmark::RegisterBenchmark(name.c_str(), std::move(body));
}

// Registers ours (pool on, pool off) and libyuv's version of one operation.
// `ours` returns a new frame, as our interface does; libyuv writes into a
// frame allocated once, as its interface allows.
void register_op(const std::string& name, Size in, Size out,
                 std::function<Frame(const Frame&)> ours, Op libyuv) {
  const auto run_ours = [in, ours](benchmark::State& state, std::size_t limit) {
    const Frame src = noise_frame(in.w, in.h);
    const std::size_t before = parallel_limit();
    set_parallel_limit(limit);
    for (auto _ : state) benchmark::DoNotOptimize(ours(src).data.data());
    set_parallel_limit(before);
  };
  if (ours) {
    add_case(name + "/ours", [run_ours](benchmark::State& s) { run_ours(s, 64); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    add_case(name + "/ours_1thread", [run_ours](benchmark::State& s) { run_ours(s, 1); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  if (!libyuv) return;
  add_case(name + "/libyuv", [in, out, libyuv](benchmark::State& state) {
                                 const Frame src = noise_frame(in.w, in.h);
                                 Frame dst = make_frame(out.w, out.h);
                                 for (auto _ : state) {
                                   libyuv(src, dst);
                                   benchmark::DoNotOptimize(dst.data.data());
                                 }
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

void libyuv_rotate(const Frame& s, Frame& d, libyuv::RotationMode mode) {
  libyuv::I420Rotate(s.y().data(), i(s.width), s.u().data(), i(s.width / 2), s.v().data(),
                     i(s.width / 2), d.y().data(), i(d.width), d.u().data(), i(d.width / 2),
                     d.v().data(), i(d.width / 2), i(s.width), i(s.height), mode);
}

void libyuv_scale(const Frame& s, Frame& d) {
  libyuv::I420Scale(s.y().data(), i(s.width), s.u().data(), i(s.width / 2), s.v().data(),
                    i(s.width / 2), i(s.width), i(s.height), d.y().data(), i(d.width), d.u().data(),
                    i(d.width / 2), d.v().data(), i(d.width / 2), i(d.width), i(d.height),
                    libyuv::kFilterNone);
}

void register_all() {
  for (const Size s : {k1080, k2160}) {
    const std::string at = std::string(" ") + s.name;
    const Size turned{s.name, s.h, s.w};
    register_op("memcpy" + at, s, s, nullptr, [](const Frame& a, Frame& b) {
      std::memcpy(b.data.data(), a.data.data(), a.data.size());
    });
    register_op(
        "rotate90" + at, s, turned,
        [](const Frame& f) { return frame_transform(f, 90, false, false); },
        [](const Frame& a, Frame& b) { libyuv_rotate(a, b, libyuv::kRotate90); });
    register_op(
        "rotate180" + at, s, s,
        [](const Frame& f) { return frame_transform(f, 180, false, false); },
        [](const Frame& a, Frame& b) { libyuv_rotate(a, b, libyuv::kRotate180); });
    register_op(
        "mirror" + at, s, s, [](const Frame& f) { return frame_transform(f, 0, true, false); },
        [](const Frame& a, Frame& b) {
          libyuv::I420Mirror(a.y().data(), i(a.width), a.u().data(), i(a.width / 2), a.v().data(),
                             i(a.width / 2), b.y().data(), i(b.width), b.u().data(), i(b.width / 2),
                             b.v().data(), i(b.width / 2), i(a.width), i(a.height));
        });
  }
  struct ScaleCase {
    Size from, to;
  };
  for (const ScaleCase c :
       {ScaleCase{k1080, k720}, ScaleCase{k720, k1080}, ScaleCase{k2160, k1080}}) {
    const Size to = c.to;
    register_op(
        std::string("scale ") + c.from.name + "->" + c.to.name, c.from, c.to,
        [to](const Frame& f) { return frame_scale(f, to.w, to.h); }, libyuv_scale);
  }
  // What every new frame costs before any operation writes into it.
  register_op(
      "make_frame 1080p", k1080, k1080, [](const Frame&) { return make_frame(1920, 1080); },
      nullptr);
  // The output thread's work on a 1080p camera frame held upright.
  register_op(
      "rotate90+cover 1080p", k1080, k1080,
      [](const Frame& f) { return frame_cover(frame_transform(f, 90, false, false), 1920, 1080); },
      nullptr);
  // The same through the output thread's kept buffers, turning only the
  // window the cover keeps; and a 4K camera held upright.
  for (const Size s : {k1080, k2160}) {
    register_op(
        std::string("rotate90+cover ") + s.name + ", output stages", s, s,
        [s](const Frame& f) {
          static OutputStages stages;
          benchmark::DoNotOptimize(stages.turn_and_fit(f, 90, false, false, s.w, s.h, false).data.data());
          return Frame{};
        },
        nullptr);
  }
  register_op(
      "fit_blurred 1080x2400->2400x1350", Size{"", 1080, 2400}, Size{"", 2400, 1350},
      [](const Frame& f) { return frame_fit_blurred(f, 2400, 1350); }, nullptr);
  // The chain from libraries: libyuv's scale and conversion, then the same
  // encoder with the same settings, its handle and buffers kept.
  const auto library_preview = [](const Frame& camera) {
    static Frame small = make_frame(640, 360);
    static std::vector<std::uint8_t> rgb(640 * 360 * 3);
    static tjhandle tj = tjInitCompress();
    static std::vector<unsigned char> jpeg(tjBufSize(640, 360, TJSAMP_444));
    libyuv_scale(camera, small);
    libyuv::I420ToRAW(small.y().data(), 640, small.u().data(), 320, small.v().data(), 320, rgb.data(),
                      640 * 3, 640, 360);
    unsigned char* out = jpeg.data();
    unsigned long size = jpeg.size();
    tjCompress2(tj, rgb.data(), 640, 0, 360, TJPF_RGB, &out, &size, TJSAMP_444, 72, TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(size);
  };
  // The encoder's time follows the picture's detail, so two pictures; the
  // test picture needs FFmpeg and is left out without it.
  using Picture = Frame (*)(std::size_t, std::size_t);
  std::vector<std::pair<std::string, Picture>> pictures{{"", smooth_frame}};
  if (testkit::ffmpeg_path()) pictures.emplace_back(", test picture", test_picture);
  for (const auto& [label, picture] : pictures) {
    // Made on first use, once per case, shared by ours and the library chain.
    const auto camera = [picture, made = std::make_shared<Frame>()]() -> const Frame& {
      if (made->data.empty()) {
        *made = picture(1920, 1080);
        if (made->data.empty()) {
          std::fprintf(stderr, "frame_bench: FFmpeg did not make the test picture\n");
          std::exit(1);
        }
      }
      return *made;
    };
    register_op(
        "jpeg_preview 1080p->640" + label, k1080, k1080,
        [camera](const Frame&) {
          auto jpeg = frame_to_jpeg_preview(camera(), 640, 72);
          benchmark::DoNotOptimize(jpeg);
          return Frame{};
        },
        [camera, library_preview](const Frame&, Frame&) { library_preview(camera()); });
  }
  register_op(
      "placeholder 1080p", k1080, k1080, [](const Frame&) { return placeholder_frame(1920, 1080); },
      nullptr);
}

// Each case's real time (its median over repetitions) for the closing table.
class Table {
 public:
  void add(const std::string& op, const std::string& variant, double ms) {
    times_[op][variant] = ms;
    if (std::find(order_.begin(), order_.end(), op) == order_.end()) order_.push_back(op);
  }

  // One line per case, "op<TAB>variant<TAB>ms", appended to `path`.
  void append_to(const std::string& path) const {
    std::ofstream out(path, std::ios::app);
    for (const std::string& op : order_)
      for (const auto& [variant, ms] : times_.at(op)) out << op << '\t' << variant << '\t' << ms << '\n';
  }
  void load(const std::string& path) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      const auto a = line.find('\t');
      const auto b = line.rfind('\t');
      if (a == std::string::npos || a == b) continue;
      add(line.substr(0, a), line.substr(a + 1, b - a - 1), std::stod(line.substr(b + 1)));
    }
  }

  // The ratio is one thread of ours against libyuv, which runs on one: the
  // like-for-like figure. The pool's wall time and its ratio follow, since
  // the pool's helpers make the wall time shorter but not the work smaller.
  void print() const {
    std::printf("\n%-40s %11s %11s %8s %11s %11s\n", "operation (ms, median)", "ours 1 thr",
                "libyuv", "ratio", "ours pool", "pool ratio");
    for (const std::string& op : order_) {
      const double ours = get(op, "ours"), one = get(op, "ours_1thread"), ref = get(op, "libyuv");
      if (ours >= 0 && ref > 0) {
        std::printf("%-40s %11.3f %11.3f %8.2f %11.3f %11.2f\n", op.c_str(), one, ref, one / ref,
                    ours, ours / ref);
      } else if (ours >= 0) {
        std::printf("%-40s %11.3f %11s %8s %11.3f %11s\n", op.c_str(), one, "-", "-", ours, "-");
      } else {
        std::printf("%-40s %11s %11.3f %8s %11s %11s\n", op.c_str(), "-", ref, "-", "-", "-");
      }
    }
    std::fflush(stdout);
  }

  // A case's figure, or a negative number when it did not run.
  double get(const std::string& op, const std::string& variant) const {
    const auto t = times_.find(op);
    if (t == times_.end()) return -1;
    const auto v = t->second.find(variant);
    return v == t->second.end() ? -1 : v->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
  std::vector<std::string> order_;
};

// Collects each run's real time into a Table; with repetitions the median.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const std::string name = r.run_name.function_name;
      const auto slash = name.rfind('/');
      table.add(name.substr(0, slash), name.substr(slash + 1), r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  Table table;
};

constexpr const char* kOneCaseEnv = "MEROVANE_FRAME_BENCH_RESULTS";

std::string regex_quote(const std::string& s) {
  std::string out;
  for (const char c : s) {
    // The filter is a POSIX extended expression, which rejects other escapes.
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Runs `name` alone in a new process of this program (the same arguments,
// the filter narrowed to it); its figures are appended to `results`.
bool run_alone(const std::vector<std::string>& args, const std::string& name,
               const std::string& results) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setenv(kOneCaseEnv, results.c_str(), 1);
    std::vector<std::string> a = args;
    // Cases timed by the wall clock carry "/real_time" after the name.
    a.push_back("--benchmark_filter=^" + regex_quote(name) + "(/real_time)?$");
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace
}  // namespace merovane

int main(int argc, char** argv) {
  using namespace merovane;
  // The arguments as given, for the per-case processes, before Initialize
  // takes the benchmark flags out of them.
  std::vector<std::string> args(argv, argv + argc);
  std::string filter = ".";
  bool repetitions = false;
  for (const std::string& a : args) {
    if (a.starts_with("--benchmark_filter=")) filter = a.substr(19);
    if (a.starts_with("--benchmark_repetitions=")) repetitions = true;
  }
  if (!repetitions) {
    args.push_back("--benchmark_repetitions=5");
    args.push_back("--benchmark_report_aggregates_only=true");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  if (const char* results = std::getenv(kOneCaseEnv)) {
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.table.append_to(results);
    benchmark::Shutdown();
    return 0;
  }
  char path[] = "/tmp/frame-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 1;
  ::close(fd);
  const std::regex wanted(filter);
  bool ok = true;
  for (const std::string& name : case_names()) {
    if (std::regex_search(name, wanted)) ok = run_alone(args, name, path) && ok;
  }
  Table table;
  table.load(path);
  ::unlink(path);
  table.print();
  // The window's preview of a camera frame, as the output thread makes it.
  constexpr double kGoalPreviewMs = 1.0;
  for (const char* op : {"jpeg_preview 1080p->640", "jpeg_preview 1080p->640, test picture"}) {
    if (const double preview = table.get(op, "ours"); preview >= 0) {
      std::printf("%s: %.3f ms (goal <= %.1f: %s)\n", op, preview, kGoalPreviewMs,
                  preview <= kGoalPreviewMs ? "met" : "MISSED");
    }
  }
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
