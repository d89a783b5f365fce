// The real window-less program under connection load, measured against the
// same program idle in the same run: resident memory and threads with 500
// connections that never send their Hello, then after 10 s of connect and
// close churn (loopback phones, media and transfer, two at once racing for
// the media session) once the program has settled again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/program_settings.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIdleConnections = 500;
constexpr auto kChurn = 10s;
constexpr int kChurnThreads = 4;

struct Usage {
  double rss_mib = 0;
  long threads = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      u.rss_mib = static_cast<double>(kib) / 1024.0;
    } else if (key == "Threads:") {
      status >> u.threads;
    }
  }
  return u;
}

// Samples until `done` holds or `limit` passes; the last sample.
template <typename Done>
Usage settle(pid_t pid, std::chrono::milliseconds limit, Done done, Clock::duration& took) {
  const auto start = Clock::now();
  Usage u = usage_of(pid);
  while (!done(u) && Clock::now() - start < limit) {
    std::this_thread::sleep_for(100ms);
    u = usage_of(pid);
  }
  took = Clock::now() - start;
  return u;
}

// "name xN" for every thread name of the process, to show what stayed.
std::string thread_names(pid_t pid) {
  std::map<std::string, int> count;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++count[name];
  }
  std::string out;
  for (const auto& [name, n] : count) out += " " + name + " x" + std::to_string(n);
  return out;
}

UniqueFd silent_connection(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// One phone's visit: connect, Hello, the reply, a Ping on an accepted
// connection, then gone without a Bye.
bool visit(std::uint16_t port, bool transfer) {
  auto sim = testkit::PhoneSim::connect(port);
  if (!sim.ok()) return false;
  testkit::HelloFields hello;
  if (transfer) hello.purpose = "transfer";
  auto reply = sim->handshake(hello, 5s);
  if (!reply.ok()) return false;
  if (reply->json().find("ok")->as_bool()) {
    const std::uint8_t token[8] = {1};
    (void)sim->send(static_cast<std::uint8_t>(PacketKind::Ping), token);
    (void)sim->read_kind(PacketKind::Pong, 2s);
  }
  return true;
}

int run(bool hold) {
  testkit::TempDir config;
  json::Value settings = testkit::program_settings(0);
  settings.set("vcam_enabled", false);
  (void)testkit::write_program_settings(config.path(), settings);
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"}, {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=error"});
  const auto port_line = program.wait_for_line("PORT ", 20s);
  if (!port_line) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));
  const pid_t pid = program.pid();
  // The program reports every session on its output; unread, the pipe fills
  // and holds the program up.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done.load()) {
      while (program.read_line(50ms)) {
      }
      while (program.read_stderr_line(10ms)) {
      }
    }
  });
  std::this_thread::sleep_for(1s);
  const Usage idle = usage_of(pid);
  std::printf("idle program (pid %d):     %7.1f MiB RSS, %4ld threads\n", static_cast<int>(pid), idle.rss_mib,
              idle.threads);
  std::fflush(stdout);

  {
    std::vector<UniqueFd> held;
    for (int i = 0; i < kIdleConnections; ++i) {
      UniqueFd fd = silent_connection(port);
      if (fd) held.push_back(std::move(fd));
    }
    Clock::duration took{};
    const auto all_accepted = [&](const Usage& u) { return u.threads >= idle.threads + kIdleConnections; };
    const Usage loaded = settle(pid, 5000ms, all_accepted, took);
    const double added = loaded.rss_mib - idle.rss_mib;
    std::printf(
        "%d idle connections:       %7.1f MiB RSS (+%.1f MiB, %.1f KiB each, goal <= 40 MiB), %4ld threads (+%ld)\n",
        static_cast<int>(held.size()), loaded.rss_mib, added, added * 1024.0 / static_cast<double>(held.size()),
        loaded.threads, loaded.threads - idle.threads);
  }
  Clock::duration took{};
  (void)settle(pid, 5000ms, [&](const Usage& u) { return u.threads <= idle.threads; }, took);

  std::atomic<bool> stop{false};
  std::atomic<long> visits{0}, failures{0};
  Usage peak = idle;
  std::vector<std::thread> phones;
  for (int t = 0; t < kChurnThreads; ++t) {
    phones.emplace_back([&, t] {
      for (long n = 0; !stop.load(); ++n) {
        // Two threads race for the media session; two come for transfers.
        if (visit(port, t % 2 == 1)) {
          visits.fetch_add(1);
        } else {
          failures.fetch_add(1);
        }
      }
    });
  }
  const auto churn_start = Clock::now();
  while (Clock::now() - churn_start < kChurn) {
    std::this_thread::sleep_for(200ms);
    const Usage u = usage_of(pid);
    if (u.rss_mib > peak.rss_mib) peak.rss_mib = u.rss_mib;
    if (u.threads > peak.threads) peak.threads = u.threads;
  }
  stop.store(true);
  for (auto& p : phones) p.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - churn_start).count();
  std::printf("churn: %ld visits in %.1f s (%.0f/s), %ld failed; peak %.1f MiB RSS, %ld threads\n", visits.load(),
              seconds, static_cast<double>(visits.load()) / seconds, failures.load(), peak.rss_mib, peak.threads);

  const auto within = [&](const Usage& u) {
    return u.rss_mib <= idle.rss_mib * 1.10 &&
           static_cast<double>(u.threads) <= static_cast<double>(idle.threads) * 1.10;
  };
  const Usage after = settle(pid, 10000ms, within, took);
  std::printf(
      "after churn:                  %7.1f MiB RSS (%.2f x idle), %4ld threads (%.2f x idle), %.1f s to settle\n",
      after.rss_mib, after.rss_mib / idle.rss_mib, after.threads,
      static_cast<double>(after.threads) / static_cast<double>(idle.threads),
      std::chrono::duration<double>(took).count());
  std::printf("threads after churn:%s\n", thread_names(pid).c_str());
  std::printf("back within 10 %% of idle: %s\n", within(after) ? "yes" : "NO");
  if (hold) std::this_thread::sleep_for(60s);  // for a look at /proc/PID/smaps
  done.store(true);
  drain.join();
  return 0;
}

}  // namespace
}  // namespace merovane

int main(int argc, char** argv) {
  // --hold keeps the program for a minute after the figures.
  return merovane::run(argc > 1 && std::string_view(argv[1]) == "--hold");
}
