// The real window-less program with its standard output a full pipe that
// nobody reads, against the same program with its output read, in the same
// run: how long after one loopback phone says Bye the next one (retrying
// every 50 ms, as a phone does) is taken. Usage: stdout_full_bench [PROGRAM]
// (default: the program of this build), so that two builds can be set side
// by side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "testkit/free_port.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr auto kGiveUp = 10s;

struct Round {
  double accept_ms = -1;  // -1: not taken before kGiveUp
  int busy = 0;
};

bool accepted(const Result<testkit::SimPacket>& reply) {
  return reply.ok() && reply->text().starts_with(R"({"ok":true)");
}

// One phone comes and says Bye; the time until the next one is taken.
Round next_phone_after_bye(std::uint16_t port) {
  Round r;
  testkit::HelloFields hello;
  auto first = testkit::PhoneSim::connect(port);
  if (!first.ok() || !accepted(first->handshake(hello))) return r;
  (void)first->send(PacketKind::Bye);
  const auto bye = Clock::now();
  hello.device_id = "sim-phone-2";
  while (Clock::now() - bye < kGiveUp) {
    auto next = testkit::PhoneSim::connect(port);
    if (next.ok()) {
      auto reply = next->handshake(hello, 2s);
      if (accepted(reply)) {
        r.accept_ms = std::chrono::duration<double, std::milli>(Clock::now() - bye).count();
        (void)next->send(PacketKind::Bye);
        (void)next->closed_within(kGiveUp);
        return r;
      }
      if (reply.ok() && reply->text().find("busy") != std::string::npos) ++r.busy;
    }
    std::this_thread::sleep_for(50ms);
  }
  return r;
}

void run(const std::string& program, bool read_output) {
  testkit::TempDir config;
  std::filesystem::create_directories(config.path() / "Merovane");
  (void)write_file((config.path() / "Merovane" / "settings.json").string(), 
                   R"({"port": )" + std::to_string(testkit::free_port()) + R"(, "vcam_enabled": false})");
  testkit::Program p(program, {"--headless"}, {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=error"});
  const auto port_line = p.read_line(10s);
  if (!port_line || !port_line->starts_with("PORT ")) {
    std::fprintf(stderr, "the program did not start\n");
    return;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));
  std::future<void> reader;
  std::atomic<bool> stop{false};
  if (read_output) {
    reader = std::async(std::launch::async, [&] {
      while (!stop) (void)p.read_line(50ms);
    });
  } else {
    // Two long command echoes fill the 64 KiB pipe.
    p.write_stdin("text " + std::string(60000, 'x') + "\ntext " + std::string(60000, 'y') + "\n");
    std::this_thread::sleep_for(200ms);
  }
  std::vector<Round> rounds;
  for (int i = 0; i < kRounds; ++i) rounds.push_back(next_phone_after_bye(port));
  stop = true;
  if (reader.valid()) reader.wait();

  std::printf("%-24s", read_output ? "output read:" : "output full, unread:");
  double worst = 0;
  int taken = 0, busy = 0;
  for (const auto& r : rounds) {
    if (r.accept_ms >= 0) {
      std::printf(" %7.1f ms", r.accept_ms);
      worst = std::max(worst, r.accept_ms);
      ++taken;
    } else {
      std::printf("    never  ");
    }
    busy += r.busy;
  }
  std::printf("  | taken %d of %d, worst %.1f ms, %d busy answers\n", taken, kRounds, worst, busy);
}

}  // namespace
}  // namespace merovane

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : MEROVANE_PROGRAM;
  std::printf("next phone taken after the previous one said Bye (%d rounds, giving up after %lld s): %s\n",
              merovane::kRounds, static_cast<long long>(merovane::kGiveUp.count()), program.c_str());
  merovane::run(program, true);
  merovane::run(program, false);
  std::FILE* load = std::fopen("/proc/loadavg", "r");
  char buf[128] = {};
  if (load != nullptr && std::fgets(buf, sizeof buf, load) != nullptr) std::printf("load average: %s", buf);
  if (load != nullptr) std::fclose(load);
  return 0;
}
