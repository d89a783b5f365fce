// The real window-less program under the attacks a peer can make before or
// right after pairing, each measured against the same program idle in the
// same run: resident memory, and how long an honest phone's handshake takes
// (connect, Hello, reply; a transfer connection, so that the media session's
// place plays no part) from loopback and from another address on the network.
// Attacks: 520 silent connections from one address, a Ping flood whose Pongs
// are never read, and 40 addresses guessing PINs. Namespace peers need root;
// without it only the loopback figures are printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "server/pairing.h"
#include "server/server.h"
#include "testkit/net_namespace.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/program_settings.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kCrowd = 520;
constexpr std::size_t kPings = 48;
constexpr std::size_t kPingBytes = 16u << 20;
constexpr std::size_t kGuessers = 40;
constexpr auto kGuessing = 10s;
constexpr int kProbes = 15;

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return static_cast<double>(kib) / 1024.0;
    }
  }
  return 0;
}

struct Probe {
  double median_ms = -1;
  int failed = 0;
};

// Handshakes of an honest phone from `from` (loopback when null), one after
// the other; the median time to the reply and how many got none or a refusal.
Probe probe(std::uint16_t port, const testkit::PeerNamespace* from, const std::string& pin) {
  std::vector<double> ms;
  Probe p;
  for (int i = 0; i < kProbes; ++i) {
    const auto t0 = Steady::now();
    auto sim = from == nullptr ? testkit::PhoneSim::connect(port)
                               : testkit::PhoneSim::connect(port, from->host_ip(), from->path());
    if (!sim.ok()) {
      ++p.failed;
      continue;
    }
    testkit::HelloFields hello;
    hello.purpose = "transfer";
    hello.device_id = "bench-phone";
    if (from != nullptr) hello.pin = pin;
    auto reply = sim->handshake(hello, 3s);
    if (!reply.ok() || !reply->json().find("ok")->as_bool()) {
      ++p.failed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    p.median_ms = ms[ms.size() / 2];
  }
  return p;
}

struct Bench {
  testkit::Program& program;
  std::uint16_t port;
  std::string pin;
  const testkit::PeerNamespace* phone_net;  // null without root

  void row(const char* name, const std::string& note = {}) {
    const Probe local = probe(port, nullptr, pin);
    std::printf("%-34s %8.1f MiB RSS | handshake loopback %7.2f ms (%d failed)", name, rss_mib(program.pid()),
                local.median_ms, local.failed);
    if (phone_net != nullptr) {
      const Probe lan = probe(port, phone_net, pin);
      std::printf(", LAN %7.2f ms (%d failed)", lan.median_ms, lan.failed);
    }
    std::printf("%s%s\n", note.empty() ? "" : " | ", note.c_str());
    std::fflush(stdout);
  }
};

// Connections whose peer is still there, of `conns`.
std::size_t still_open(std::vector<testkit::PhoneSim>& conns) {
  std::size_t n = 0;
  for (auto& c : conns) n += c.closed_within(0ms) ? 0u : 1u;
  return n;
}

// PINs one address can have compared in `span` when it guesses as fast as
// the pauses let it.
std::size_t pins_checked(std::chrono::seconds span) {
  PinAttempts attempts;
  const MonoTime t0 = MonoTime{} + std::chrono::hours(1);
  std::size_t checked = 0;
  for (MonoTime t = t0; t < t0 + span;) {
    if (!attempts.may_try("a", t)) {
      t += 1s;
      continue;
    }
    ++checked;
    (void)attempts.record_wrong("a", t);
  }
  return checked;
}

int run(const char* program_path) {
  (void)raise_open_file_limit();  // the crowds are over a thousand sockets
  testkit::TempDir config;
  json::Value settings = testkit::program_settings(0);
  settings.set("vcam_enabled", false);
  (void)testkit::write_program_settings(config.path(), settings);

  std::string why;
  std::unique_ptr<testkit::PeerNamespace> phone_net = testkit::PeerNamespace::create(why);
  std::unique_ptr<testkit::PeerNamespace> crowd_net;
  std::vector<std::unique_ptr<testkit::PeerNamespace>> guessers;
  if (phone_net) {
    crowd_net = testkit::PeerNamespace::create(why);
    for (std::size_t i = 0; i < kGuessers && crowd_net; ++i) {
      auto ns = testkit::PeerNamespace::create(why);
      if (!ns) break;
      guessers.push_back(std::move(ns));
    }
  } else {
    std::printf("no namespace peers (%s): loopback figures only\n", why.c_str());
  }

  testkit::Program program(program_path, {"--headless"}, {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=info"});
  const auto port_line = program.wait_for_line("PORT ", 20s);
  const auto pin_line = program.wait_for_line("PIN ", 5s);
  if (!port_line || !pin_line) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));
  const std::string pin = pin_line->substr(4);
  // Its output is read all along (a full pipe would hold it up) and counted.
  std::atomic<bool> done{false};
  std::atomic<long> toasts{0}, log_lines{0};
  std::thread drain([&] {
    while (!done.load()) {
      while (auto line = program.read_line(20ms)) {
        if (line->starts_with("TOAST ")) toasts.fetch_add(1);
      }
      while (program.read_stderr_line(10ms)) log_lines.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(1s);
  Bench bench{program, port, pin, phone_net.get()};
  std::printf("machine: %u cores; program pid %d\n", std::thread::hardware_concurrency(),
              static_cast<int>(program.pid()));
  bench.row("idle program (anchor)");

  // 1. A crowd of silent connections from one address.
  {
    const testkit::PeerNamespace* from = crowd_net.get();
    std::vector<testkit::PhoneSim> crowd;
    const auto t0 = Steady::now();
    for (std::size_t i = 0; i < kCrowd; ++i) {
      auto sim = from == nullptr ? testkit::PhoneSim::connect(port)
                                 : testkit::PhoneSim::connect(port, from->host_ip(), from->path());
      if (sim.ok()) crowd.push_back(std::move(sim).value());
    }
    const double open_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    std::this_thread::sleep_for(500ms);
    const std::string note = std::to_string(still_open(crowd)) + " of " + std::to_string(crowd.size()) +
                             " kept, opened in " + std::to_string(static_cast<int>(open_ms)) + " ms";
    bench.row(from == nullptr ? "520 silent from loopback" : "520 silent from one LAN address", note);
  }
  std::this_thread::sleep_for(200ms);

  // 2. Large Pings from a paired loopback peer that reads nothing.
  {
    auto flooder = testkit::PhoneSim::connect(port);
    std::atomic<std::size_t> sent{0};
    std::thread flood;
    if (flooder.ok() && flooder->handshake({}, 3s).ok()) {
      flood = std::thread([&] {
        std::vector<std::uint8_t> packet = testkit::sim_header(static_cast<std::uint8_t>(PacketKind::Ping), 0,
                                                               static_cast<std::uint32_t>(kPingBytes), 0);
        packet.resize(packet.size() + kPingBytes, 7);
        for (std::size_t n = 0; n < kPings; ++n) {
          if (!flooder->send_raw(packet).ok()) return;
          sent.fetch_add(1);
        }
      });
    }
    // Until nothing more goes out for a second (or everything did).
    std::size_t seen = 0;
    for (auto still = Steady::now(); Steady::now() - still < 1s && seen < kPings;) {
      std::this_thread::sleep_for(50ms);
      if (sent.load() != seen) {
        seen = sent.load();
        still = Steady::now();
      }
    }
    bench.row("Ping flood, Pongs not read",
              std::to_string(seen) + " of " + std::to_string(kPings) + " Pings of 16 MiB taken");
    ::shutdown(flooder->fd(), SHUT_RDWR);
    if (flood.joinable()) flood.join();
  }
  std::this_thread::sleep_for(500ms);
  bench.row("after the flood's peer left");

  // 3. Many addresses guessing PINs as fast as they are answered.
  if (!guessers.empty()) {
    const std::string wrong = pin == "000000" ? "111111" : "000000";
    std::atomic<bool> stop{false};
    std::atomic<long> guesses{0};
    const long toasts0 = toasts.load(), lines0 = log_lines.load();
    std::vector<std::thread> threads;
    for (const auto& ns : guessers) {
      threads.emplace_back([&, from = ns.get()] {
        while (!stop.load()) {
          auto sim = testkit::PhoneSim::connect(port, from->host_ip(), from->path());
          if (!sim.ok()) continue;
          testkit::HelloFields hello;
          hello.purpose = "transfer";
          hello.device_name = "Guesser";
          hello.pin = wrong;
          if (sim->handshake(hello, 3s).ok()) guesses.fetch_add(1);
        }
      });
    }
    const auto t0 = Steady::now();
    std::this_thread::sleep_for(kGuessing / 2);
    bench.row("40 addresses guessing (mid-way)");
    std::this_thread::sleep_for(kGuessing / 2);
    stop.store(true);
    for (auto& t : threads) t.join();
    const double s = std::chrono::duration<double>(Steady::now() - t0).count();
    std::printf("  %zu addresses: %.0f guesses/s answered, %.1f toasts/s, %.1f log lines/s over %.1f s\n",
                guessers.size(), static_cast<double>(guesses.load()) / s,
                static_cast<double>(toasts.load() - toasts0) / s,
                static_cast<double>(log_lines.load() - lines0) / s, s);
  }
  const std::size_t hour = pins_checked(std::chrono::hours(1)), day = pins_checked(std::chrono::hours(24));
  std::printf("PINs one address has compared under this build's pauses, guessing nonstop: %zu in 1 h, %zu in 24 h "
              "(a fixed 30 s pause: %zu, %zu); a /24 finds the PIN in %.0f days on average (fixed pause: %.1f h)\n",
              hour, day, std::size_t{5 * 3600 / 30}, std::size_t{5 * 86400 / 30},
              500000.0 / (254.0 * static_cast<double>(day)), 500000.0 / (254.0 * 5.0 / 30.0) / 3600.0);
  done.store(true);
  drain.join();
  return 0;
}

}  // namespace
}  // namespace merovane

// An optional argument names another build of the program, to compare.
int main(int argc, char** argv) { return merovane::run(argc > 1 ? argv[1] : MEROVANE_PROGRAM); }
