// audio_bench: timings of the audio bridge on PulseAudio and PipeWire, each
// against a private server started here.
//
//   mic backlog: the phone streams 2 s while nobody records the virtual
//     microphone, then an application starts recording; the figure is how
//     long a sound the phone sends after that takes to reach the recording.
//     Goal: at most 200 ms on both servers.
//   mic steady: the same sound with the recorder there from the start, the
//     anchor the backlog figure is compared with.
//   speaker first byte: from starting the phone speaker to its first chunk.
//   mic drift runs (mic_drift.h): a paced phone whose clock is 0.1 % fast,
//     exact or 0.1 % slow, and one whose backlog after a 3 s outage comes at
//     once, each through the program's microphone and, in the same run,
//     through a FIFO written directly (the anchor). Goals, on both servers:
//     latency at most 40 ms after the first second, no cut over 1 ms while
//     the phone is exact or fast, back under 40 ms within 1 s of a burst.
//
// Every backlog and speaker figure is the median of a few runs; a server that
// cannot start here shows "-". Each drift run lasts SECONDS (the first
// argument, 60 when none; 600 for the ten-minute runs), the burst run 12 s.
// Names after it (fast, exact, slow, burst) do only those runs; "pulse" or
// "pipewire" only that server.
// Each drift table is followed by the program's worst stretches over 35 ms
// with what its writer and the anchor showed then; MEROVANE_MIC_TRACE=PREFIX
// also writes one CSV line per payload to PREFIX-SERVER-CLOCK.csv.
// Exit status 1 when a measured figure of the program misses its goal.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/linux/parec_capture.h"
#include "audio/linux/pipe_mic.h"
#include "base/clock.h"
#include "base/log.h"
#include "mic_drift.h"
#include "testkit/sound_server.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using testkit::SoundServer;
using testkit::SoundServerKind;

constexpr int kRuns = 3;
constexpr double kGoalMs = 200;
constexpr auto kPayloadTime = 10ms;  // the phone sends 10 ms per packet

std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(MonoTime t) { return std::chrono::duration<double, std::milli>(mono_now() - t).count(); }

// One payload: silence, or a loud square wave that a recording shows at once.
std::vector<std::uint8_t> payload(std::uint32_t rate, bool loud) {
  const std::size_t samples = rate / 100;
  std::vector<std::uint8_t> out(samples * 2, 0);
  if (!loud) return out;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i / 12) % 2 ? 20000 : -20000));
    out[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

// True once `buf` holds a sample louder than half the square wave.
bool loud_in(const std::vector<std::uint8_t>& buf) {
  for (std::size_t i = 0; i + 1 < buf.size(); i += 2) {
    const auto v = static_cast<std::int16_t>(buf[i] | (buf[i + 1] << 8));
    if (std::abs(v) > 10000) return true;
  }
  return false;
}

// Milliseconds from the first loud payload to its arrival in a recording of
// the virtual microphone; `backlog` first streams 2 s with nobody recording.
std::optional<double> mic_latency(const SoundServer& server, std::uint32_t rate, bool backlog) {
  auto mic = open_virtual_mic(rate, 1);
  if (!mic.ok()) return std::nullopt;
  auto pace = mono_now();
  auto send = [&](bool loud) {
    (*mic)->write_pcm(payload(rate, loud));
    pace += kPayloadTime;
    sleep_for(std::max(pace - mono_now(), MonoClock::duration::zero()));
  };
  if (backlog) {
    for (int i = 0; i < 200; ++i) send(false);
  }
  ProcessSpec rec;
  rec.search_path = server.tools_path();
  rec.argv = {"parec", "-d", "merovane_mic", "--raw", "--format=s16le", "--rate=" + std::to_string(rate),
              "--channels=1", "--latency-msec=20"};
  rec.err = ChildStdio::Null;
  auto parec = spawn_process(rec);
  if (!parec.ok()) return std::nullopt;
  const int fd = parec->stdout_pipe().get();
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::vector<std::uint8_t> buf(65536);
  auto drain = [&] {
    std::vector<std::uint8_t> got;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + n);
    return got;
  };
  // The phone keeps streaming silence until the recording is flowing.
  const auto connect_by = mono_now() + 5s;
  std::size_t recorded = 0;
  while (recorded < rate / 5 && mono_now() < connect_by) {  // 100 ms of recording
    send(false);
    recorded += drain().size();
  }
  if (recorded == 0) return std::nullopt;
  const auto sent_at = mono_now();
  const auto give_up = sent_at + 5s;
  while (mono_now() < give_up) {
    send(true);
    if (loud_in(drain())) return ms_since(sent_at);
  }
  return std::nullopt;
}

std::optional<double> speaker_first_byte() {
  struct Arrival {
    std::mutex mutex;
    std::condition_variable cv;
    bool seen = false;
  };
  auto arrival = std::make_shared<Arrival>();
  const auto started = mono_now();
  auto capture = start_speaker_capture(false, [arrival](std::vector<std::uint8_t>) {
    {
      std::lock_guard lock(arrival->mutex);
      arrival->seen = true;
    }
    arrival->cv.notify_all();
    return true;
  });
  if (!capture.ok()) return std::nullopt;
  std::unique_lock lock(arrival->mutex);
  if (!arrival->cv.wait_for(lock, 10s, [&] { return arrival->seen; })) return std::nullopt;
  return ms_since(started);
}

constexpr bench::PhoneClock kClocks[] = {bench::PhoneClock::Fast, bench::PhoneClock::Nominal,
                                         bench::PhoneClock::Slow, bench::PhoneClock::Burst};
constexpr auto kBurstRunLength = 12s;

constexpr const char* kClockArgs[] = {"fast", "exact", "slow", "burst"};

struct Figures {
  std::optional<double> backlog_48k, steady_48k, backlog_16k, steady_16k, speaker;
  bench::DriftRun drift[std::size(kClocks)];
};

struct Selection {
  std::chrono::seconds drift_length{60};
  bool everything = true;  // no run named: the other figures too
  bool clock[std::size(kClocks)] = {true, true, true, true};
  bool pulse = true, pipewire = true;
  std::string trace_prefix;  // MEROVANE_MIC_TRACE: per-payload CSV files start with it
};

Figures measure(SoundServerKind kind, const Selection& sel, std::string& why) {
  Figures f;
  auto server = SoundServer::start(kind);
  if (!server.ok()) {
    why = server.error().message().substr(0, 200);
    return f;
  }
  std::vector<double> b48, s48, b16, s16, sp;
  for (int i = 0; i < kRuns && sel.everything; ++i) {
    if (auto v = mic_latency(**server, 48000, true)) b48.push_back(*v);
    if (auto v = mic_latency(**server, 48000, false)) s48.push_back(*v);
    if (auto v = mic_latency(**server, 16000, true)) b16.push_back(*v);
    if (auto v = mic_latency(**server, 16000, false)) s16.push_back(*v);
    if (auto v = speaker_first_byte()) sp.push_back(*v);
  }
  f.backlog_48k = median(b48);
  f.steady_48k = median(s48);
  f.backlog_16k = median(b16);
  f.steady_16k = median(s16);
  f.speaker = median(sp);
  for (std::size_t i = 0; i < std::size(kClocks); ++i) {
    if (!sel.clock[i]) continue;
    const auto length = kClocks[i] == bench::PhoneClock::Burst ? kBurstRunLength : sel.drift_length;
    std::string trace;
    if (!sel.trace_prefix.empty()) {
      trace = sel.trace_prefix + "-" + (kind == SoundServerKind::PulseAudio ? "pulse" : "pipewire") + "-" +
              kClockArgs[i] + ".csv";
    }
    f.drift[i] = bench::run_drift(**server, kClocks[i], length, trace);
  }
  return f;
}

std::string cell(const std::optional<double>& v) {
  if (!v) return "-";
  char out[32];
  std::snprintf(out, sizeof out, "%.0f ms", *v);
  return out;
}

std::string ratio(const std::optional<double>& v, const std::optional<double>& anchor) {
  if (!v || !anchor || *anchor <= 0) return "";
  char out[32];
  std::snprintf(out, sizeof out, " (x%.1f)", *v / *anchor);
  return out;
}

std::string ms_range(const std::optional<double>& lo, const std::optional<double>& hi) {
  if (!lo || !hi) return "-";
  char out[48];
  std::snprintf(out, sizeof out, "%.1f-%.1f", *lo, *hi);
  return out;
}

std::string ms_pair(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return "-";
  char out[48];
  std::snprintf(out, sizeof out, "%.1f / %.1f", *a, *b);
  return out;
}

std::string count_longest(std::size_t n, double longest_ms) {
  char out[48];
  if (n == 0) return "0";
  std::snprintf(out, sizeof out, "%zu (%.1f ms)", n, longest_ms);
  return out;
}

std::string text(std::size_t n) { return std::to_string(n); }

std::string silence_cell(const bench::LaneFigures& f) {
  if (f.silences == 0) return "0";
  char out[64];
  std::snprintf(out, sizeof out, "%zu, %.0f ms (%.1f)", f.silences, f.silence_ms, f.longest_silence_ms);
  return out;
}

std::string fixed(const std::optional<double>& v, const char* unit) {
  if (!v) return "-";
  char out[32];
  std::snprintf(out, sizeof out, "%.1f%s", *v, unit);
  return out;
}

const char* clock_name(bench::PhoneClock c) {
  switch (c) {
    case bench::PhoneClock::Fast: return "phone clock +0.1 %";
    case bench::PhoneClock::Nominal: return "phone clock exact";
    case bench::PhoneClock::Slow: return "phone clock -0.1 %";
    case bench::PhoneClock::Burst: return "3 s outage, then its backlog at once";
  }
  return "";
}

// The program's stretches over kWorstMs, with the writer's state and the
// anchor at the same time: a stretch the anchor shares comes from outside
// the level control.
void print_worst(const char* server, const bench::DriftRun& run) {
  if (run.worst.empty()) return;
  std::printf("  %s program over %.0f ms (highest first), writer and anchor from 1 s before to the end:\n", server,
              bench::kWorstMs);
  std::printf("    %8s %6s %5s %8s %8s %8s %8s %8s %6s %4s %8s %8s\n", "at s", "long s", "marks", "prog ms",
              "anch ms", "fifo ms", "stand ms", "allow ms", "drops", "dry", "late ms", "anfifo");
  for (const auto& w : run.worst) {
    std::printf("    %8.2f %6.2f %5zu %8.1f %8.1f %8.1f %8.1f %8.1f %6zu %4zu %8.1f %8.1f\n", w.at_s, w.length_s,
                w.markers_over, w.program_max_ms, w.anchor_max_ms, w.waiting_max_ms, w.standing_max_ms,
                w.allowed_max_ms, w.dropped, w.dry, w.send_late_max_ms, w.anchor_waiting_max_ms);
  }
}

// One table per phone clock: PulseAudio and PipeWire side by side, each the
// program beside its anchor from the same run.
void print_drift(const Figures& pulse, const Figures& pipewire, const Selection& sel) {
  const std::chrono::seconds length = sel.drift_length;
  for (std::size_t i = 0; i < std::size(kClocks); ++i) {
    if (!sel.clock[i]) continue;
    const bool burst = kClocks[i] == bench::PhoneClock::Burst;
    const auto& a = pulse.drift[i];
    const auto& b = pipewire.drift[i];
    std::printf("\nmic, %s, %lld s       %-16s %-16s %-16s %-16s %s\n", clock_name(kClocks[i]),
                static_cast<long long>(burst ? kBurstRunLength.count() : length.count()), "Pulse program",
                "Pulse anchor", "PipeWire program", "PipeWire anchor", "goal (program)");
    auto row = [&](const char* name, auto cell, const char* goal) {
      std::printf("  %-34s %-16s %-16s %-16s %-16s %s\n", name, cell(a.program).c_str(), cell(a.anchor).c_str(),
                  cell(b.program).c_str(), cell(b.anchor).c_str(), goal);
    };
    using F = const bench::LaneFigures&;
    row(burst ? "latency before the outage, ms" : "latency after the first second, ms",
        [](F f) { return ms_range(f.latency_min, f.latency_max); }, "<= 40");
    row("  99th / 99.9th percentile, ms", [](F f) { return ms_pair(f.latency_p99, f.latency_p999); }, "");
    if (!burst) {
      row("mean latency, s 1-11 / last 10 s", [](F f) { return ms_pair(f.first_mean, f.last_mean); },
          "not growing");
    } else {
      row("worst latency 1 s after the backlog", [](F f) { return fixed(f.after_burst_max, " ms"); }, "reported");
      row("last over 40 ms, after the backlog", [](F f) { return fixed(f.recovery_s, " s"); }, "<= 1 s");
    }
    row("cuts over 1 ms (longest)", [](F f) { return count_longest(f.cuts, f.longest_cut_ms); },
        burst ? "reported" : kClocks[i] == bench::PhoneClock::Slow ? "reported" : "0");
    row("frames left out singly", [](F f) { return text(f.single_frames); }, "reported");
    row("silence inserted: times, total (longest)", [](F f) { return silence_cell(f); }, "reported");
    row("markers received / sent", [](F f) { return text(f.markers) + "/" + text(f.markers_sent); }, "reported");
    print_worst("PulseAudio", a);
    print_worst("PipeWire", b);
    if (!a.why.empty()) std::printf("  PulseAudio not measured: %s\n", a.why.c_str());
    if (!b.why.empty()) std::printf("  PipeWire not measured: %s\n", b.why.c_str());
  }
}

bool drift_missed(const Figures& f) {
  bool missed = false;
  for (std::size_t i = 0; i < std::size(kClocks); ++i) {
    const auto& p = f.drift[i].program;
    if (!p.measured) continue;
    missed = missed || (p.latency_max && *p.latency_max > bench::kLatencyGoalMs);
    if (kClocks[i] == bench::PhoneClock::Burst) {
      missed = missed || (p.recovery_s && *p.recovery_s > 1.0);
    } else if (kClocks[i] != bench::PhoneClock::Slow) {
      missed = missed || p.cuts > 0;
    }
  }
  return missed;
}

}  // namespace
}  // namespace merovane

int main(int argc, char** argv) {
  using namespace merovane;
  std::signal(SIGPIPE, SIG_IGN);
  log_set_filter("error");
  Selection sel;
  if (const char* t = std::getenv("MEROVANE_MIC_TRACE")) sel.trace_prefix = t;
  if (argc > 1) sel.drift_length = std::chrono::seconds(std::max(12, std::atoi(argv[1])));
  for (int a = 2; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "pulse" || arg == "pipewire") {
      sel.pulse = arg == "pulse";
      sel.pipewire = arg == "pipewire";
      continue;
    }
    if (sel.everything) std::fill(std::begin(sel.clock), std::end(sel.clock), false);
    sel.everything = false;
    for (std::size_t i = 0; i < std::size(kClockArgs); ++i) sel.clock[i] = sel.clock[i] || arg == kClockArgs[i];
  }
  std::string pulse_why, pipewire_why;
  const Figures pulse = sel.pulse ? measure(SoundServerKind::PulseAudio, sel, pulse_why) : Figures{};
  const Figures pipewire = sel.pipewire ? measure(SoundServerKind::PipeWire, sel, pipewire_why) : Figures{};
  std::printf("%-38s %-18s %-18s %s\n", "median of 3", "PulseAudio", "PipeWire", "goal");
  auto row = [](const char* name, const std::optional<double>& a, const std::optional<double>& a_anchor,
                const std::optional<double>& b, const std::optional<double>& b_anchor, const char* goal) {
    std::printf("%-38s %-18s %-18s %s\n", name, (cell(a) + ratio(a, a_anchor)).c_str(),
                (cell(b) + ratio(b, b_anchor)).c_str(), goal);
  };
  row("mic after 2 s unrecorded, 48 kHz mono", pulse.backlog_48k, pulse.steady_48k, pipewire.backlog_48k,
      pipewire.steady_48k, "<= 200 ms");
  row("mic recorded from the start, 48 kHz", pulse.steady_48k, {}, pipewire.steady_48k, {}, "anchor");
  row("mic after 2 s unrecorded, 16 kHz mono", pulse.backlog_16k, pulse.steady_16k, pipewire.backlog_16k,
      pipewire.steady_16k, "<= 200 ms");
  row("mic recorded from the start, 16 kHz", pulse.steady_16k, {}, pipewire.steady_16k, {}, "anchor");
  row("speaker capture first byte", pulse.speaker, {}, pipewire.speaker, {}, "reported");
  if (!pulse_why.empty()) std::printf("PulseAudio not measured: %s\n", pulse_why.c_str());
  if (!pipewire_why.empty()) std::printf("PipeWire not measured: %s\n", pipewire_why.c_str());
  print_drift(pulse, pipewire, sel);
  bool missed = drift_missed(pulse) || drift_missed(pipewire);
  for (const auto& v : {pulse.backlog_48k, pulse.backlog_16k, pipewire.backlog_48k, pipewire.backlog_16k}) {
    missed = missed || (v && *v > kGoalMs);
  }
  return missed ? 1 : 0;
}
