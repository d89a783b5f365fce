// wifi_bench [seconds]: the phone on Wi-Fi. The real window-less program, and
// a simulated phone in a network namespace behind a shaped link
// (../shared/ci/wifi-link/wifilink.py, root only), which streams 720p30 video
// for `seconds` (default 40) and, from the second second on, sends a 25 MB
// file on a transfer connection at the same time. Each link shape runs with
// a fresh program and a fresh link:
//   clean; 0.5 % loss 5+-10 ms 30 Mbit/s; 1 % loss 30+-20 ms;
//   3 % loss 80+-20 ms 20 Mbit/s; a 5 s outage (from the third second) on
//   the clean link.
// Per shape it prints the frames the program output of those the phone
// sent, the frames the program dropped, the keyframes it asked for, the
// file's time from its first packet to the program's "done", and whether the
// session and the file survived. The phone behaves like one: it answers a
// keyframe request with the next keyframe of its stream, and a frame whose
// time has passed while the link held it back is not sent late (counted as
// skipped).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/big_endian.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "testkit/free_port.h"
#include "testkit/h264_stream.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/program_settings.h"
#include "testkit/temp_dir.h"

namespace {

using namespace merovane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWidth = 1280, kHeight = 720, kFps = 30;
constexpr auto kPeriod = std::chrono::nanoseconds(1'000'000'000 / kFps);
constexpr std::uint64_t kFileBytes = 25'000'000;
constexpr std::size_t kChunk = 1048576;
constexpr auto kFileStart = 2s;
constexpr auto kOutageStart = 3s;
constexpr auto kOutage = 5s;

struct Shape {
  const char* name;
  const char* link;  // wifilink.py's SHAPE, the same both ways
  bool outage;
};
constexpr Shape kShapes[] = {
    {"clean", "", false},
    {"0.5% loss 5+-10 ms 30 Mbit/s", "loss=0.005,delay=5,jitter=10,rate=30", false},
    {"1% loss 30+-20 ms", "loss=0.01,delay=30,jitter=20", false},
    {"3% loss 80+-20 ms 20 Mbit/s", "loss=0.03,delay=80,jitter=20,rate=20", false},
    {"5 s outage", "", true},
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "wifi_bench: %s\n", why.c_str());
  std::exit(1);
}

// The next line `fd` gives within `timeout`, without its line feed.
std::optional<std::string> read_line(int fd, std::string& buf, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// The shaped link, driven through the script's standard input.
class Link {
 public:
  explicit Link(const std::string& shape) {
    ProcessSpec spec;
    spec.argv = {"python3", script()};
    if (!shape.empty()) spec.argv.insert(spec.argv.end(), {"--up", shape, "--down", shape});
    spec.in = ChildStdio::Pipe;
    spec.err = ChildStdio::Inherit;
    auto started = spawn_process(spec);
    if (!started.ok()) die("cannot start wifilink.py: " + started.error().message());
    child_ = std::move(*started);
    const auto line = read_line(child_.stdout_pipe().get(), buf_, 30s);
    if (!line || !line->starts_with("LINK ")) die("wifilink.py printed no LINK line");
    netns_ = field(*line, "netns");
    host_ = field(*line, "host");
  }
  ~Link() {
    // The script answers every command but this one; it then removes the
    // namespaces and ends.
    (void)!::write(child_.stdin_pipe().get(), "quit\n", 5);
    child_.stdin_pipe().reset();
    (void)child_.wait_for(10s);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string& netns() const { return netns_; }
  const std::string& host() const { return host_; }

  void command(const std::string& text) {
    const std::string line = text + "\n";
    if (::write(child_.stdin_pipe().get(), line.data(), line.size()) < 0) return;
    (void)read_line(child_.stdout_pipe().get(), buf_, 5s);
  }

 private:
  static std::string script() {
    if (const char* s = std::getenv("WIFILINK")) return s;
    return std::string(MEROVANE_SOURCE_DIR) + "/../shared/ci/wifi-link/wifilink.py";
  }
  static std::string field(const std::string& line, const std::string& key) {
    const auto at = line.find(key + "=");
    if (at == std::string::npos) die("no " + key + " in: " + line);
    const auto from = at + key.size() + 1;
    return line.substr(from, line.find(' ', from) - from);
  }

  Child child_;
  std::string buf_;
  std::string netns_, host_;
};

// What the program printed that the figures need, read on its own thread.
class ProgramLines {
 public:
  explicit ProgramLines(testkit::Program& p) : thread_([this, &p] { run(p); }) {}
  ~ProgramLines() {
    stop_ = true;
    thread_.join();
  }
  ProgramLines(const ProgramLines&) = delete;
  ProgramLines& operator=(const ProgramLines&) = delete;

  std::optional<std::string> wait_prefix(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& l : first_lines_)
          if (l.starts_with(prefix)) return l;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // When the program reported the batch `id` done, or failed; none yet.
  std::optional<std::pair<Clock::time_point, bool>> batch_end(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& [at, line] : transfers_) {
      if (line.find("\"id\":\"" + id + "\"") == std::string::npos) continue;
      if (line.find(R"("state":"done")") != std::string::npos) return std::pair{at, true};
      if (line.find(R"("state":"failed")") != std::string::npos ||
          line.find(R"("state":"cancelled")") != std::string::npos)
        return std::pair{at, false};
    }
    return std::nullopt;
  }
  bool session_ended() {
    std::lock_guard lock(mutex_);
    return session_ended_;
  }
  std::string last_stats() {
    std::lock_guard lock(mutex_);
    return stats_;
  }

 private:
  void run(testkit::Program& p) {
    while (!stop_) {
      auto line = p.read_line(100ms);
      if (!line) continue;
      std::lock_guard lock(mutex_);
      if (line->starts_with("STATS ")) {
        stats_ = *line;
      } else if (line->starts_with("TRANSFER ")) {
        transfers_.emplace_back(Clock::now(), *line);
      } else if (*line == "SESSION null") {
        session_ended_ = true;
      } else if (first_lines_.size() < 64) {
        first_lines_.push_back(*line);
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::string> first_lines_;
  std::vector<std::pair<Clock::time_point, std::string>> transfers_;
  bool session_ended_ = false;
  std::string stats_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint64_t stat_value(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return 0;
  return std::strtoull(line.c_str() + at + key.size() + 2, nullptr, 10);
}

testkit::PhoneSim connect_phone(const Link& link, std::uint16_t port) {
  for (int i = 0;; ++i) {
    auto sim = testkit::PhoneSim::connect(port, link.host(), link.netns());
    if (sim.ok()) return std::move(sim).value();
    if (i == 100) die("connect: " + sim.error().message());
    std::this_thread::sleep_for(50ms);
  }
}

// Counts the keyframe requests the PC sends on the media connection. Reads
// the socket directly: the phone's sending side stays on the main thread.
class RequestCounter {
 public:
  explicit RequestCounter(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~RequestCounter() {
    stop_ = true;
    thread_.join();
  }
  RequestCounter(const RequestCounter&) = delete;
  RequestCounter& operator=(const RequestCounter&) = delete;

  // A request arrived since the last call.
  bool take_pending() { return pending_.exchange(false); }
  std::uint64_t requests() const { return requests_.load(); }

 private:
  void run() {
    std::vector<std::uint8_t> buf;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0) return;
        continue;
      }
      buf.insert(buf.end(), chunk, chunk + n);
      // 14-byte header: kind, flags, payload length (32-bit), timestamp.
      while (buf.size() >= 14) {
        const std::uint32_t len = load_be32(buf.data() + 2);
        if (buf.size() < 14 + len) break;
        const std::string payload(buf.begin() + 14, buf.begin() + 14 + len);
        if (buf[0] == static_cast<std::uint8_t>(PacketKind::Control) &&
            payload.find("request_keyframe") != std::string::npos) {
          ++requests_;
          pending_ = true;
        }
        buf.erase(buf.begin(), buf.begin() + 14 + len);
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false}, pending_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::thread thread_;
};

struct Outcome {
  std::uint64_t sent = 0, skipped = 0, shown = 0, dropped = 0, requests = 0;
  std::optional<double> file_s;
  bool session_survived = false, file_survived = false;
};

// The phone's file, sent on a transfer connection of its own; false when the
// connection failed under it.
bool send_file(testkit::PhoneSim& phone, const std::string& batch) {
  json::Value begin = json::Value::object();
  begin.set("id", "f0");
  begin.set("batch", batch);
  begin.set("path", "wifi.bin");
  begin.set("size", kFileBytes);
  if (!phone.send_json(PacketKind::FileBegin, begin).ok()) return false;
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::uint64_t sent = 0; sent < kFileBytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kFileBytes - sent));
    if (!phone.send(static_cast<std::uint8_t>(PacketKind::FileData), std::span(chunk.data(), n)).ok())
      return false;
    sent += n;
  }
  return phone.send_json(PacketKind::FileEnd, begin).ok();
}

Outcome run_shape(const Shape& shape, const testkit::SplitStream& stream, std::size_t seconds) {
  Link link(shape.link);
  testkit::TempDir dir;
  const std::uint16_t port = testkit::free_port();
  fs::create_directories(dir.path() / "inbox");
  json::Value settings = testkit::program_settings(port);
  settings.set("receive_dir", (dir.path() / "inbox").string());
  (void)testkit::write_program_settings(dir.path() / "config", settings);
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"},
                           {"XDG_CONFIG_HOME=" + (dir.path() / "config").string(), "MEROVANE_LOG=warn"});
  ProgramLines lines(program);
  const auto pin = lines.wait_prefix("PIN ", 10s);
  if (!pin) die("the program printed no PIN line");

  testkit::HelloFields hello;
  hello.device_id = "wifi-phone";
  hello.pin = pin->substr(4);
  testkit::PhoneSim media = connect_phone(link, port);
  auto reply = media.handshake(hello, 10s);
  if (!reply.ok() || reply->text().find(R"("ok":true)") == std::string::npos) die("media handshake refused");

  if (!media.send_video_config(kWidth, kHeight, kFps).ok() ||
      !media.send(static_cast<std::uint8_t>(PacketKind::CodecConfig), stream.config).ok())
    die("send the stream's configuration");

  Outcome out;
  RequestCounter requests(media.fd());
  std::atomic<bool> file_sent_ok{false};
  std::optional<Clock::time_point> file_start;
  std::thread file;
  const auto start = Clock::now();
  // On its own thread: a send held up by the outage must not hold up its end.
  std::thread outage;
  if (shape.outage) {
    outage = std::thread([&link, start] {
      std::this_thread::sleep_until(start + kOutageStart);
      link.command("outage on");
      std::this_thread::sleep_until(start + kOutageStart + kOutage);
      link.command("outage off");
    });
  }
  bool media_failed = false;
  const std::size_t slots = seconds * kFps;
  std::size_t unit = 0;
  for (std::size_t slot = 0; slot < slots;) {
    std::this_thread::sleep_until(start + slot * kPeriod);
    const auto now = Clock::now();
    if (!file_start && now - start >= kFileStart) {
      file_start = now;
      file = std::thread([&] {
        testkit::PhoneSim xfer = connect_phone(link, port);
        testkit::HelloFields h = hello;
        h.purpose = "transfer";
        if (!xfer.handshake(h, 10s).ok()) return;
        file_sent_ok = send_file(xfer, "wifi");
        // Held open until the program has the whole file.
        for (int i = 0; i < 600 && !lines.batch_end("in-wifi"); ++i) std::this_thread::sleep_for(100ms);
      });
    }
    if (requests.take_pending()) {
      while (!stream.units[unit].keyframe) unit = (unit + 1) % stream.units.size();
    }
    const auto& u = stream.units[unit];
    if (!media.send(static_cast<std::uint8_t>(PacketKind::VideoFrame), u.bytes,
                    u.keyframe ? PacketFlags::Keyframe : std::uint8_t{0})
             .ok()) {
      media_failed = true;
      break;
    }
    ++out.sent;
    unit = (unit + 1) % stream.units.size();
    // A send the link held back past later frames' times: those are stale.
    const std::size_t due = static_cast<std::size_t>((Clock::now() - start) / kPeriod);
    const std::size_t next = std::max(slot + 1, std::min(due, slots));
    out.skipped += next - slot - 1;
    slot = next;
  }
  if (outage.joinable()) outage.join();

  // The file's end, or its failure, within a minute of the stream's end.
  for (int i = 0; i < 600 && !lines.batch_end("in-wifi"); ++i) std::this_thread::sleep_for(100ms);
  if (file.joinable()) file.join();
  if (const auto end = lines.batch_end("in-wifi"); end && file_start) {
    out.file_survived = end->second && file_sent_ok &&
                        fs::exists(dir.path() / "inbox" / "wifi.bin") &&
                        fs::file_size(dir.path() / "inbox" / "wifi.bin") == kFileBytes;
    if (out.file_survived) out.file_s = std::chrono::duration<double>(end->first - *file_start).count();
  }
  // Two STATS lines later every frame that got through has been output.
  std::this_thread::sleep_for(2200ms);
  const std::string stats = lines.last_stats();
  out.shown = stat_value(stats, "frames");
  out.dropped = stat_value(stats, "dropped");
  out.requests = requests.requests();
  out.session_survived = !media_failed && !lines.session_ended();
  (void)media.send(PacketKind::Bye);
  return out;
}

std::string load_average() {
  const auto text = read_file("/proc/loadavg");
  const std::string s = text.ok() ? *text : std::string();
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("wifi_bench: not run: the shaped link needs root\n");
    return 0;
  }
  const std::size_t seconds = argc > 1 ? std::stoul(argv[1]) : 40;
  testkit::TempDir dir;
  const fs::path path = dir.path() / "phone-720p30.h264";
  if (!testkit::encode_test_stream(path, kWidth, kHeight, 10 * kFps)) die("FFmpeg with libx264 is needed");
  const auto bytes = testkit::read_bytes(path);
  if (!bytes) die("cannot read the stream");
  const testkit::SplitStream stream = testkit::split_annexb(*bytes);
  if (stream.units.empty() || !stream.units[0].keyframe) die("the stream does not start with a keyframe");

  std::printf("load average before: %s\n", load_average().c_str());
  std::printf("720p30 for %zu s (keyframe every second) and a %.0f MB file from the phone from %lld s on; "
              "the outage from %lld s for %lld s\n",
              seconds, static_cast<double>(kFileBytes) / 1e6,
              static_cast<long long>(kFileStart.count()), static_cast<long long>(kOutageStart.count()),
              static_cast<long long>(kOutage.count()));
  std::printf("%-30s %13s %8s %8s %9s %9s %8s %6s\n", "link", "shown/sent", "dropped", "skipped",
              "keyframes", "file s", "session", "file");
  std::fflush(stdout);
  for (const Shape& shape : kShapes) {
    const Outcome o = run_shape(shape, stream, seconds);
    const std::string shown = std::to_string(o.shown) + "/" + std::to_string(o.sent);
    char file_s[16] = "-";
    if (o.file_s) std::snprintf(file_s, sizeof file_s, "%.2f", *o.file_s);
    std::printf("%-30s %13s %8llu %8llu %9llu %9s %8s %6s\n", shape.name, shown.c_str(),
                static_cast<unsigned long long>(o.dropped), static_cast<unsigned long long>(o.skipped),
                static_cast<unsigned long long>(o.requests), file_s, o.session_survived ? "kept" : "LOST",
                o.file_survived ? "kept" : "LOST");
    std::fflush(stdout);
  }
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
