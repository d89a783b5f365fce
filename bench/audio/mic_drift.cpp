/*
 * Plays one paced stream of marked 10 ms payloads into two lanes at once, the program's virtual
 * microphone and a pipe source fed straight through its FIFO, and turns what parec records from
 * each into latency, cut and silence figures. A single thread alternates between sending the
 * payloads that are due and polling both recorders, so whatever delays that thread reaches both
 * lanes alike. Silence is sent first until the recordings flow; only then is the time origin fixed
 * and tracking begun. Every latency is measured from a payload's scheduled moment, not from its
 * actual write, and the per-payload traces share the payload index with the markers.
 */
#include "mic_drift.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "audio/linux/pipe_mic.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/process.h"
#include "testkit/marked_pcm.h"

namespace merovane::bench {

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kPayloadFrames = 480;  // 10 ms, as the phone sends it
// With an exact clock, payloads 300 to 599 fall due between these two times and are held, so about
// 300 payloads, 3 s of sound, are written back to back when the outage ends.
constexpr auto kOutageStart = 3s;
constexpr auto kOutageEnd = 6s;
constexpr const char* kAnchorSource = "merovane_bench_anchor";

// The program's FIFO size at this rate (it shrinks its FIFO to ~170 ms).
constexpr int kAnchorFifoBytes = 16384;

// One path from sender to recording. `write` borrows objects local to run_drift, so a lane must
// not outlive that call. `recorded` counts bytes, two per frame, and includes the silent warm-up
// that the tracker never sees.
struct Lane {
  std::function<void(std::span<const std::uint8_t>)> write;
  Child recorder;
  testkit::MarkTracker tracker{kPayloadFrames};
  std::size_t recorded = 0;
};

// The anchor's FIFO: written whole, the rest dropped when it is full.
class DirectFifo {
 public:
  // Returns null with `why` set on failure. A FIFO left at this path is removed before the module
  // loads; otherwise the wait below would find the old one at once and not wait for the module's
  // own.
  static std::unique_ptr<DirectFifo> open(const testkit::SoundServer& server, std::string& why) {
    const std::string path = server.runtime_dir() + "/merovane-bench-anchor.fifo";
    ::unlink(path.c_str());
    const std::string id =
        server.pactl_text({"load-module", "module-pipe-source", std::string("source_name=") + kAnchorSource,
                           "file=" + path, "format=s16le", "rate=48000", "channels=1"});
    if (id.empty()) {
      why = "the anchor's pipe source did not load";
      return nullptr;
    }
    // From here the object owns the loaded module, so a failed open below still unloads it through
    // the destructor.
    auto fifo = std::unique_ptr<DirectFifo>(new DirectFifo(server, id));
    for (int i = 0; i < 50 && ::access(path.c_str(), F_OK) != 0; ++i) sleep_for(20ms);
    // Opening a FIFO for writing without blocking fails while no reader has it open, so this also
    // checks that the server is reading. The same flag makes a write to a full FIFO return at once
    // and not stall the sender for both lanes.
    fifo->fd_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fifo->fd_) {
      why = "the anchor's FIFO did not open";
      return nullptr;
    }
    (void)::fcntl(fifo->fd_.get(), F_SETPIPE_SZ, kAnchorFifoBytes);
    return fifo;
  }
  ~DirectFifo() {
    fd_.reset();
    (void)server_.pactl({"unload-module", id_});
  }
  // Bytes written but not yet read by the server; an ioctl error counts as 0. The caller halves
  // the value to get frames.
  std::size_t waiting_bytes() const {
    int n = 0;
    return ::ioctl(fd_.get(), FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  void write(std::span<const std::uint8_t> pcm) {
    while (!pcm.empty()) {
      // A payload is 960 bytes, below the pipe's atomic write limit, so a FIFO without room
      // refuses it whole: the anchor loses complete payloads, never part of a sample.
      const ssize_t n = ::write(fd_.get(), pcm.data(), pcm.size());
      if (n <= 0) return;
      pcm = pcm.subspan(static_cast<std::size_t>(n));
    }
  }

 private:
  DirectFifo(const testkit::SoundServer& server, std::string id) : server_(server), id_(std::move(id)) {}
  // Held by reference for the unload in the destructor, so the server has to outlive this object.
  const testkit::SoundServer& server_;
  std::string id_;
  UniqueFd fd_;
};

// Starts parec on `source` with its output non-blocking, so that a read can never hold up the
// pacing loop. Both lanes use the same options, which keeps the recorder's share of the latency
// comparable.
std::optional<Child> record(const testkit::SoundServer& server, const std::string& source) {
  ProcessSpec rec;
  rec.search_path = server.tools_path();
  rec.argv = {"parec", "-d", source, "--raw", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=20"};
  rec.err = ChildStdio::Null;
  auto child = spawn_process(rec);
  if (!child.ok()) return std::nullopt;
  ::fcntl(child->stdout_pipe().get(), F_SETFL, O_NONBLOCK);
  return std::move(*child);
}

// Reads what the recorders have, waiting until `until` at most.
void read_recorders(std::vector<Lane*>& lanes, MonoTime until, std::uint64_t sent, bool track) {
  std::vector<pollfd> fds;
  for (Lane* lane : lanes) fds.push_back({lane->recorder.stdout_pipe().get(), POLLIN, 0});
  // Cut to whole milliseconds for poll: with 9.7 ms left, poll waits 9 ms and the sleep below
  // covers the remaining 0.7 ms. When data comes earlier the function returns before `until`, so
  // callers must call it in a loop.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - mono_now());
  // Sub-millisecond waits are slept, so that pacing stays exact.
  if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
    const auto rest = until - mono_now();
    if (rest > MonoClock::duration::zero()) sleep_for(rest);
    return;
  }
  std::vector<std::uint8_t> buf(65536);
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if ((fds[i].revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
    if (n <= 0) continue;
    // Taken right after the read, as the arrival time of everything in this chunk.
    const auto at = mono_now();
    lanes[i]->recorded += static_cast<std::size_t>(n);
    if (track) lanes[i]->tracker.feed(std::span(buf).first(static_cast<std::size_t>(n)), at, sent);
  }
}

// Sorts the markers by arrival time. In a burst run only those from 1 s to 3 s count as steady,
// those from 3 s to 6 s are left out, and later ones feed the recovery figures alone. In the other
// runs everything after the first second is steady.
LaneFigures figures(const testkit::MarkTracker& tracker, MonoTime t0, MonoTime end,
                    const std::function<MonoTime(std::uint64_t)>& taken_at, std::size_t payloads, bool burst) {
  LaneFigures f;
  f.measured = tracker.synced();
  f.markers_sent = payloads;
  f.markers = tracker.markers().size();
  const auto burst_at = t0 + kOutageEnd;
  double first_sum = 0, last_sum = 0;
  std::size_t first_n = 0, last_n = 0;
  std::optional<MonoTime> last_over;
  std::vector<double> steady;
  for (const auto& m : tracker.markers()) {
    // The frame number leads back to the payload: frame 4800 belongs to payload 10, due 100 ms
    // after t0 when the clock is exact.
    const double lat = Ms(m.at - taken_at(m.frame / kPayloadFrames)).count();
    if (m.at < t0 + 1s) continue;
    if (burst && m.at >= burst_at) {
      if (m.at < burst_at + 1s) f.after_burst_max = std::max(f.after_burst_max.value_or(lat), lat);
      // Overwritten by each later marker above the goal, so it ends up as the last one.
      if (lat > kLatencyGoalMs) last_over = m.at;
      continue;
    }
    if (burst && m.at >= t0 + kOutageStart) continue;
    steady.push_back(lat);
    if (m.at < t0 + 11s) {
      first_sum += lat;
      ++first_n;
    }
    if (m.at >= end - 10s) {
      last_sum += lat;
      ++last_n;
    }
  }
  if (!steady.empty()) {
    std::sort(steady.begin(), steady.end());
    // Rounds the index down: with 5900 markers the 99th percentile is element 5840 of the sorted
    // list.
    auto at = [&](double q) { return steady[static_cast<std::size_t>(q * static_cast<double>(steady.size() - 1))]; };
    f.latency_min = steady.front();
    f.latency_p99 = at(0.99);
    f.latency_p999 = at(0.999);
    f.latency_max = steady.back();
  }
  if (first_n > 0) f.first_mean = first_sum / static_cast<double>(first_n);
  if (last_n > 0) f.last_mean = last_sum / static_cast<double>(last_n);
  // Zero means that no marker after the outage exceeded the goal.
  if (burst) f.recovery_s = last_over ? std::chrono::duration<double>(*last_over - burst_at).count() : 0.0;
  constexpr double kFrameMs = 1000.0 / kRate;
  for (const auto& j : tracker.jumps()) {
    // A negative jump means frames heard before came again. Of the forward jumps, 49 missing
    // frames (1.02 ms) make a cut, while 10 are only added to the single frames.
    if (j.frames < 0) {
      ++f.repeats;
    } else if (static_cast<double>(j.frames) * kFrameMs > 1.0) {
      ++f.cuts;
      f.longest_cut_ms = std::max(f.longest_cut_ms, static_cast<double>(j.frames) * kFrameMs);
    } else {
      f.single_frames += static_cast<std::size_t>(j.frames);
    }
  }
  for (const auto& s : tracker.silences()) {
    ++f.silences;
    const double ms = static_cast<double>(s.frames) * kFrameMs;
    f.silence_ms += ms;
    f.longest_silence_ms = std::max(f.longest_silence_ms, ms);
  }
  return f;
}

// What one payload met on its way out.
struct PayloadTrace {
  double send_late_ms = 0;
  MicFifoWriter::Level level;
  std::size_t anchor_waiting = 0;  // frames
};

// Turns frame counts into playing time: 480 frames are 10 ms.
constexpr double kFrameMsAt48k = 1000.0 / kRate;

// Marker latency per payload, NaN where its marker never arrived (or came
// in a stretch the figures leave out).
std::vector<double> latency_by_payload(const testkit::MarkTracker& tracker, std::size_t payloads,
                                       const std::function<MonoTime(std::uint64_t)>& taken_at) {
  std::vector<double> lat(payloads, std::nan(""));
  for (const auto& m : tracker.markers()) {
    // The bounds check keeps a marker outside the traced payloads from writing past the vector. If
    // a payload's marker is seen twice, the later arrival stays.
    const std::uint64_t p = m.frame / kPayloadFrames;
    if (p < payloads) lat[p] = Ms(m.at - taken_at(p)).count();
  }
  return lat;
}

// Joins payloads above kWorstMs into stretches and returns the highest peaks first. `program` and
// `anchor` must be equally long, since one index reads both; run_drift sizes both by the number of
// traces.
std::vector<WorstMoment> worst_moments(const std::vector<double>& program, const std::vector<double>& anchor,
                                       const std::vector<PayloadTrace>& traces, MonoTime t0,
                                       const std::function<MonoTime(std::uint64_t)>& taken_at, bool burst) {
  const auto seconds = [&](std::size_t p) { return std::chrono::duration<double>(taken_at(p) - t0).count(); };
  const std::size_t per_second = 100;
  std::vector<WorstMoment> out;
  std::size_t first = 0, last = 0;
  bool open = false;
  auto close = [&] {
    WorstMoment w;
    w.at_s = seconds(first);
    w.length_s = seconds(last) - w.at_s;
    // Starts 100 payloads, about 1 s, before the stretch to show what led up to it. The comparison
    // stops the unsigned subtraction from wrapping when the stretch begins within the first 100.
    for (std::size_t p = first > per_second ? first - per_second : 0; p <= last && p < traces.size(); ++p) {
      const auto& t = traces[p];
      w.waiting_max_ms = std::max(w.waiting_max_ms, static_cast<double>(t.level.waiting) * kFrameMsAt48k);
      w.standing_max_ms = std::max(w.standing_max_ms, static_cast<double>(t.level.standing) * kFrameMsAt48k);
      w.allowed_max_ms = std::max(w.allowed_max_ms, t.level.allowed * kFrameMsAt48k);
      w.dropped += t.level.dropped;
      w.dry += t.level.dry ? 1 : 0;
      w.send_late_max_ms = std::max(w.send_late_max_ms, t.send_late_ms);
      w.anchor_waiting_max_ms = std::max(w.anchor_waiting_max_ms, static_cast<double>(t.anchor_waiting) * kFrameMsAt48k);
    }
    for (std::size_t p = first; p <= last; ++p) {
      if (program[p] > kWorstMs) ++w.markers_over;
      if (!std::isnan(program[p])) w.program_max_ms = std::max(w.program_max_ms, program[p]);
      if (!std::isnan(anchor[p])) w.anchor_max_ms = std::max(w.anchor_max_ms, anchor[p]);
    }
    out.push_back(w);
    open = false;
  };
  for (std::size_t p = 0; p < program.size(); ++p) {
    const double at = seconds(p);
    if (at < 1 || (burst && at >= std::chrono::duration<double>(kOutageStart).count())) continue;
    // Written as a negation so that NaN, a marker that never arrived, is skipped too.
    if (!(program[p] > kWorstMs)) continue;
    // With payloads 500, 550 and 700 over the limit, 550 joins 500, but 700 is 150 past the last
    // one, so 500 to 550 is closed and a new stretch starts.
    if (open && p - last > per_second) close();
    if (!open) first = p;
    open = true;
    last = p;
  }
  if (open) close();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.program_max_ms > b.program_max_ms; });
  // Has to follow the sort, so that the lowest peaks are the ones cut off.
  if (out.size() > kWorstShown) out.resize(kWorstShown);
  return out;
}

// One line per payload, with the writer's levels in frames. A latency without a marker prints as
// NaN, and a file that cannot be opened is skipped without failing the run.
void write_trace(const std::string& path, const std::vector<PayloadTrace>& traces, const std::vector<double>& program,
                 const std::vector<double>& anchor) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "payload,send_late_ms,waiting,standing,allowed,dry,dropped,anchor_waiting,program_ms,anchor_ms\n");
  for (std::size_t p = 0; p < traces.size(); ++p) {
    const auto& t = traces[p];
    std::fprintf(f, "%zu,%.2f,%zu,%zu,%.0f,%d,%zu,%zu,%.2f,%.2f\n", p, t.send_late_ms, t.level.waiting,
                 t.level.standing, t.level.allowed, t.level.dry ? 1 : 0, t.level.dropped, t.anchor_waiting,
                 program[p], anchor[p]);
  }
  std::fclose(f);
}

}  // namespace

DriftRun run_drift(const testkit::SoundServer& server, PhoneClock clock, std::chrono::seconds length,
                   const std::string& trace) {
  DriftRun run;
  auto mic = open_virtual_mic(kRate, 1);
  if (!mic.ok()) {
    run.why = mic.error().message();
    return run;
  }
  auto anchor_fifo = DirectFifo::open(server, run.why);
  if (!anchor_fifo) return run;
  auto program_rec = record(server, "merovane_mic");
  auto anchor_rec = record(server, kAnchorSource);
  if (!program_rec || !anchor_rec) {
    run.why = "parec did not start";
    return run;
  }
  // Null when the microphone is of another type; the level columns then keep their default values.
  const auto* pipe_mic = dynamic_cast<const PipeMic*>(mic->get());
  Lane program{[&](std::span<const std::uint8_t> pcm) { (*mic)->write_pcm(pcm); }, std::move(*program_rec)};
  Lane anchor{[&](std::span<const std::uint8_t> pcm) { anchor_fifo->write(pcm); }, std::move(*anchor_rec)};
  std::vector<Lane*> lanes{&program, &anchor};
  auto send = [&](std::span<const std::uint8_t> pcm) {
    for (Lane* lane : lanes) lane->write(pcm);
  };

  // Silence until both recordings flow (PulseAudio records nothing before
  // the first write).
  const std::vector<std::uint8_t> silence(kPayloadFrames * 2, 0);
  const auto flowing_by = mono_now() + 5s;
  for (auto pace = mono_now(); mono_now() < flowing_by;) {
    // 9600 bytes are 4800 frames, or 100 ms of recording in each lane.
    if (std::all_of(lanes.begin(), lanes.end(), [](Lane* l) { return l->recorded >= kRate / 5; })) break;
    send(silence);
    pace += 10ms;
    read_recorders(lanes, pace, 0, false);
  }
  // Only a lane without a single byte ends the run; one that stayed below 100 ms at the deadline
  // still goes on.
  if (std::any_of(lanes.begin(), lanes.end(), [](Lane* l) { return l->recorded == 0; })) {
    run.why = "a recording never started";
    return run;
  }

  // The fast clock shortens the period to about 9.99 ms, so in 60 s it delivers some 60 ms more
  // sound than real time uses; the slow clock falls short by as much.
  const double speed = clock == PhoneClock::Fast ? 1.001 : clock == PhoneClock::Slow ? 0.999 : 1.0;
  const auto period = std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(0.01 / speed));
  const auto t0 = mono_now();
  const auto end = t0 + length;
  // Computed from t0 for each payload and not from the previous send, so one late send does not
  // shift the later ones.
  auto taken_at = [&](std::uint64_t payload) { return t0 + period * static_cast<std::int64_t>(payload); };
  const bool burst = clock == PhoneClock::Burst;
  std::uint64_t next = 0;
  std::vector<PayloadTrace> traces;
  traces.reserve(static_cast<std::size_t>(length / period) + 16);
  while (mono_now() < end) {
    const auto now = mono_now();
    // During the outage the phone keeps what it takes; it all comes at once
    // when the link is back.
    const bool held = burst && now >= t0 + kOutageStart && now < t0 + kOutageEnd;
    // Sends everything that is due, which catches up after a late wake-up and also releases the
    // backlog. `next` stands still during the outage, so payload 300, due at 3 s, shows about 3 s
    // of latency when it arrives after 6 s.
    while (!held && taken_at(next) <= now) {
      PayloadTrace t;
      t.send_late_ms = Ms(mono_now() - taken_at(next)).count();
      // Read before the write, so it excludes this payload, whereas the program's level below is
      // read after it.
      t.anchor_waiting = anchor_fifo->waiting_bytes() / 2;
      send(testkit::marked_pcm(next * kPayloadFrames, kPayloadFrames));
      if (pipe_mic != nullptr) t.level = pipe_mic->writer().level();
      traces.push_back(t);
      ++next;
    }
    read_recorders(lanes, held ? t0 + kOutageEnd : taken_at(next), next * kPayloadFrames, true);
  }
  // Sound sent just before the end is still on its way through server and recorder; without this
  // wait its markers would be missing.
  const auto drained = mono_now() + 500ms;
  while (mono_now() < drained) read_recorders(lanes, std::min(drained, mono_now() + 20ms), next * kPayloadFrames, true);
  // Closes each tracker before its markers, jumps and silences are evaluated below.
  for (Lane* lane : lanes) lane->tracker.finish(mono_now(), next * kPayloadFrames);
  run.program = figures(program.tracker, t0, end, taken_at, next, burst);
  run.anchor = figures(anchor.tracker, t0, end, taken_at, next, burst);
  const auto program_lat = latency_by_payload(program.tracker, traces.size(), taken_at);
  const auto anchor_lat = latency_by_payload(anchor.tracker, traces.size(), taken_at);
  run.worst = worst_moments(program_lat, anchor_lat, traces, t0, taken_at, burst);
  if (!trace.empty()) write_trace(trace, traces, program_lat, anchor_lat);
  return run;
}

}  // namespace merovane::bench
