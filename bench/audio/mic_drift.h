#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "testkit/sound_server.h"

namespace merovane::bench {

// How the simulated phone paces its 10 ms payloads of 48 kHz mono: its clock
// 0.1 % fast, exact, or 0.1 % slow; or exact with a 3 s Wi-Fi outage after
// 3 s, whose backlog then arrives at once.
enum class PhoneClock { Fast, Nominal, Slow, Burst };

// What a recording of the virtual microphone showed in one run. Latency is
// from the phone taking a payload to its first frame reaching the recorder
// ("parec --latency-msec=20"); cuts are sent frames missing from the
// recording, found by following the marked signal frame by frame.
struct LaneFigures {
  bool measured = false;
  // Markers arriving after the first second: least, 99th and 99.9th
  // percentile, most.
  std::optional<double> latency_min, latency_p99, latency_p999, latency_max;
  std::optional<double> first_mean, last_mean;     // seconds 1-11, the last 10 s
  std::size_t cuts = 0;                            // more than 1 ms missing at once
  double longest_cut_ms = 0;
  std::size_t single_frames = 0;  // frames missing in runs of at most 1 ms
  std::size_t repeats = 0;        // places where sent frames came again
  std::size_t silences = 0;       // silence played between sent frames
  double longest_silence_ms = 0, silence_ms = 0;
  std::size_t markers = 0, markers_sent = 0;
  // Burst runs: the worst latency in the second after the backlog arrived,
  // and how long after its arrival the latency last exceeded the goal.
  std::optional<double> after_burst_max, recovery_s;
};

// A stretch of the program's markers above kWorstMs (gaps under a second
// joined), with what the program's writer and the anchor showed from a
// second before it to its end: whether the level control or something
// both lanes share (sender, server, recorder) made it.
struct WorstMoment {
  double at_s = 0, length_s = 0;   // from the start of the paced run
  std::size_t markers_over = 0;
  double program_max_ms = 0;
  double anchor_max_ms = 0;        // the anchor's markers over the same stretch
  double waiting_max_ms = 0, standing_max_ms = 0, allowed_max_ms = 0;  // the writer's, in FIFO time
  std::size_t dropped = 0, dry = 0;  // frames the writer left out; times it found the FIFO empty
  double send_late_max_ms = 0;     // the sender's worst lateness against its pace
  double anchor_waiting_max_ms = 0;
};

// The same run through the program's virtual microphone (open_virtual_mic)
// and, at the same time with the same payloads, through a second pipe
// source whose FIFO (of the same size) the bench writes directly, dropping
// whatever does not fit: the anchor.
struct DriftRun {
  LaneFigures program, anchor;
  std::vector<WorstMoment> worst;  // the highest first, at most kWorstShown
  std::string why;  // why nothing was measured
};

// `trace`, when not empty, is a file that gets one CSV line per payload: the
// writer's state at its write and both lanes' marker latency.
DriftRun run_drift(const testkit::SoundServer& server, PhoneClock clock, std::chrono::seconds length,
                   const std::string& trace = {});

constexpr double kLatencyGoalMs = 40;
constexpr double kWorstMs = 35;
constexpr std::size_t kWorstShown = 8;

}  // namespace merovane::bench
