// The real program in its window-less mode: a simulated phone on loopback
// holds a media session with it and says goodbye.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "server/handshake_slots.h"
#include "server/media_session.h"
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

// A settings file for the program: any free port (it prints the one it
// bound), no sound-server tools.
void write_program_settings(const testkit::TempDir& config) {
  json::Value settings = testkit::program_settings(0);
  settings.set("pc_name", "Program PC");
  ASSERT_TRUE(testkit::write_program_settings(config.path(), settings));
}

std::optional<std::uint16_t> program_port(testkit::Program& program) {
  const auto port_line = program.wait_for_line("PORT ", 10s);
  // No line within the time is reported as an empty result, so the caller can stop the test with
  // an assertion.
  if (!port_line) return std::nullopt;
  // Skips the five characters of "PORT ", so "PORT 41234" gives 41234.
  return static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));
}

// The PIN the program printed; empty when it printed none.
std::string program_pin(testkit::Program& program) {
  const auto pin_line = program.wait_for_line("PIN ", 5s);
  return pin_line ? pin_line->substr(4) : std::string();
}

// The environment of a program that keeps its settings in `config`.
std::vector<std::string> program_env(const testkit::TempDir& config) {
  return {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"};
}

// A phone's Hello from `from` (loopback when null); the reply's text. The
// link of a new namespace may need a moment to come up.
std::string pair_phone(std::uint16_t port, const testkit::PeerNamespace* from, const std::string& pin,
                       std::optional<testkit::PhoneSim>& kept) {
  for (int i = 0;; ++i) {
    auto sim = from == nullptr ? testkit::PhoneSim::connect(port)
                               : testkit::PhoneSim::connect(port, from->host_ip(), from->path());
    if (!sim.ok()) {
      if (i == 50) return "no connection: " + sim.error().message();
      std::this_thread::sleep_for(40ms);
      continue;
    }
    testkit::HelloFields hello;
    hello.device_id = from == nullptr ? "usb-phone" : "lan-phone";
    hello.pin = pin;
    auto reply = sim->handshake(hello, 2s);
    if (!reply.ok()) return "no reply: " + reply.error().message();
    kept = std::move(sim).value();
    return reply->text();
  }
}

// Waits until `n` of `conns` have been closed by the program.
bool closed_become(std::vector<testkit::PhoneSim>& conns, std::size_t n, std::chrono::milliseconds limit) {
  std::vector<bool> closed(conns.size(), false);
  std::size_t count = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count < n && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!closed[i] && conns[i].closed_within(0ms)) {
        closed[i] = true;
        ++count;
      }
    }
  }
  return count == n;
}

TEST(ServerProgram, LoopbackPhoneHoldsAMediaSession) {
  testkit::TempDir config;
  write_program_settings(config);
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"}, program_env(config));
  const auto port_opt = program_port(program);
  ASSERT_TRUE(port_opt.has_value());
  const std::uint16_t port = *port_opt;

  auto phone = testkit::PhoneSim::connect(port);
  ASSERT_TRUE(phone.ok()) << phone.error().message();
  testkit::HelloFields hello;
  hello.device_name = "Sim Phone";
  auto reply = phone->handshake(hello);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  const json::Value r = reply->json();
  EXPECT_EQ(r.find("ok")->as_bool(), true) << reply->text();
  EXPECT_EQ(r.find("pc_name")->as_string(), "Program PC");
  EXPECT_FALSE(r.find("pc_id")->as_string().empty());

  const auto session = program.wait_for_line("SESSION {", 5s);
  ASSERT_TRUE(session.has_value());
  EXPECT_NE(session->find(R"("device_name":"Sim Phone")"), std::string::npos) << *session;
  EXPECT_NE(session->find(R"("address":"127.0.0.1")"), std::string::npos) << *session;

  const std::uint8_t token[8] = {0, 0, 0, 0, 0, 0, 0, 42};
  ASSERT_TRUE(phone->send(static_cast<std::uint8_t>(PacketKind::Ping), token).ok());
  auto pong = phone->read_kind(PacketKind::Pong);
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->payload, std::vector<std::uint8_t>(token, token + 8));

  ASSERT_TRUE(phone->send(PacketKind::Bye).ok());
  EXPECT_TRUE(phone->closed_within(2s));
  EXPECT_TRUE(program.wait_for_line("SESSION null", 5s).has_value());
}

// Through the real program, with two peers on the network: a neighbour who
// guesses PINs and the user's phone.
TEST(ServerProgram, GuessingNeighbourDoesNotKeepThePhoneOut) {
  std::string why;
  auto neighbour = testkit::PeerNamespace::create(why);
  if (!neighbour) GTEST_SKIP() << why;
  auto phone_net = testkit::PeerNamespace::create(why);
  if (!phone_net) GTEST_SKIP() << why;
  testkit::TempDir config;
  write_program_settings(config);
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"}, program_env(config));
  const auto port = program_port(program);
  ASSERT_TRUE(port.has_value());
  const std::string pin = program_pin(program);
  ASSERT_FALSE(pin.empty());

  // The reply's JSON text; the connections are kept open. The link of a
  // new namespace may need a moment to come up.
  std::vector<testkit::PhoneSim> kept;
  auto attempt = [&](const testkit::PeerNamespace& from, const std::string& with_pin, std::string id) {
    for (int i = 0;; ++i) {
      auto sim = testkit::PhoneSim::connect(*port, from.host_ip(), from.path());
      if (!sim.ok()) {
        if (i == 50) return "no connection: " + sim.error().message();
        std::this_thread::sleep_for(40ms);
        continue;
      }
      testkit::HelloFields hello;
      hello.device_id = std::move(id);
      hello.pin = with_pin;
      auto reply = sim->handshake(hello);
      if (!reply.ok()) return "no reply: " + reply.error().message();
      kept.push_back(std::move(sim).value());
      return reply->text();
    }
  };
  const std::string refused = R"({"ok":false,"pc_name":"Program PC","reason":"wrong_pin"})";
  const std::string wrong = pin == "000000" ? "111111" : "000000";
  for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) {
    EXPECT_EQ(attempt(*neighbour, wrong, "guesser"), refused);
    EXPECT_TRUE(program.wait_for_line("TOAST ", 5s).has_value());
  }
  EXPECT_EQ(attempt(*neighbour, pin, "guesser"), refused) << "the right PIN was compared in the pause";
  // The program is done with every refused connection before the phone comes.
  for (auto& refused_connection : kept) EXPECT_TRUE(refused_connection.closed_within(2s));

  const std::string accepted = attempt(*phone_net, pin, "users-phone");
  EXPECT_TRUE(accepted.starts_with(R"({"ok":true,)")) << accepted;
  ASSERT_FALSE(kept.empty());
  ASSERT_TRUE(kept.back().send(PacketKind::Bye).ok());
  std::vector<std::string> lines;
  while (auto line = program.read_line(5s)) {
    if (*line == "SESSION null") break;
    lines.push_back(*line);
  }
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("TOAST ")) << line;
}

// A hand-edited settings file with one trailing comma: the program starts
// on the defaults with a warning that names the file and the reason, leaves
// the file as it is, and when pairing a phone saves over it, keeps the old
// bytes beside it.
TEST(ServerProgram, AMistypedSettingsFileIsReportedAndKeptWhenPairingSavesOverIt) {
  std::string why;
  auto phone_net = testkit::PeerNamespace::create(why);
  if (!phone_net) GTEST_SKIP() << why;
  testkit::TempDir config;
  const std::filesystem::path folder = config.path() / "Merovane";
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "settings.json").string();
  const std::string typed =
      "{\n  \"port\": 0,\n  \"pc_name\": \"Typed PC\",\n  \"mic_enabled\": false,\n  \"speaker_enabled\": false,\n"
      "  \"trusted\": [{\"id\": \"old-phone\", \"name\": \"Old\"}],\n}\n";
  ASSERT_TRUE(write_file(file, typed).ok());
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"}, program_env(config));
  const auto port = program_port(program);
  ASSERT_TRUE(port.has_value());
  const auto pin_line = program.wait_for_line("PIN ", 5s);
  ASSERT_TRUE(pin_line.has_value());
  const auto qr = program.wait_for_line("QR ", 5s);
  ASSERT_TRUE(qr.has_value());
  EXPECT_EQ(qr->find("Typed"), std::string::npos) << "the defaults are in force: " << *qr;
  std::optional<std::string> warning;
  while (auto line = program.read_stderr_line(5s)) {
    if (line->find("WARN") != std::string::npos && line->find(file) != std::string::npos) {
      warning = line;
      break;
    }
  }
  ASSERT_TRUE(warning.has_value()) << "no warning naming " << file;
  EXPECT_NE(warning->find("key must be a string at line 7 column 1"), std::string::npos) << *warning;
  EXPECT_EQ(read_file(file).value(), typed);
  EXPECT_FALSE(std::filesystem::exists(file + ".bad"));

  std::optional<testkit::PhoneSim> phone;
  for (int i = 0; i < 50 && !phone; ++i) {
    auto sim = testkit::PhoneSim::connect(*port, phone_net->host_ip(), phone_net->path());
    if (sim.ok()) {
      phone.emplace(std::move(sim).value());
    } else {
      std::this_thread::sleep_for(40ms);
    }
  }
  ASSERT_TRUE(phone.has_value());
  testkit::HelloFields hello;
  hello.device_id = "new-phone";
  hello.pin = pin_line->substr(4);
  hello.purpose = "transfer";
  auto reply = phone->handshake(hello);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  ASSERT_TRUE(reply->json().find("ok")->as_bool()) << reply->text();
  const auto text_of = [](const std::string& path) {
    auto text = read_file(path);
    return text.ok() ? *text : std::string();
  };
  // The save follows the reply.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (text_of(file) == typed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text_of(file + ".bad"), typed);
  const std::string saved = text_of(file);
  EXPECT_NE(saved.find("\"new-phone\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("old-phone"), std::string::npos) << saved;
}

// Started with the common soft limit of 1024 open files, the program takes
// what the hard limit allows; connections that owe their Hello are bounded,
// and once they have gone a phone gets in again.
TEST(ServerProgram, RaisesItsOpenFileLimitAndBoundsSilentConnections) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
  testkit::TempDir config;
  write_program_settings(config);
  testkit::Program program("/usr/bin/prlimit", {"--nofile=1024:4096", MEROVANE_PROGRAM, "--headless"},
                           program_env(config));
  const auto port = program_port(program);
  ASSERT_TRUE(port.has_value());
  std::istringstream limits(read_file("/proc/" + std::to_string(program.pid()) + "/limits").value());
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "4096") << line;
  EXPECT_EQ(hard, "4096") << line;

  const std::size_t bound = pending_handshake_limit(4096);
  std::vector<testkit::PhoneSim> silent;
  for (std::size_t i = 0; i < bound; ++i) {
    auto sim = testkit::PhoneSim::connect(*port);
    ASSERT_TRUE(sim.ok()) << i << ": " << sim.error().message();
    silent.push_back(std::move(sim).value());
  }
  auto one_more = testkit::PhoneSim::connect(*port);
  ASSERT_TRUE(one_more.ok()) << one_more.error().message();
  EXPECT_TRUE(one_more->closed_within(3s)) << "a connection past the bound was kept";

  silent.clear();
  bool paired = false;
  for (int attempt = 0; attempt < 40 && !paired; ++attempt) {
    auto phone = testkit::PhoneSim::connect(*port);
    ASSERT_TRUE(phone.ok()) << phone.error().message();
    auto reply = phone->handshake({}, 2s);
    paired = reply.ok() && reply->json().find("ok")->as_bool();
    if (!paired) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(paired) << "no phone got in after the silent connections left";
}

// A host that opens far more silent connections than a phone ever does holds
// only its share of the places: every other address, loopback included, still
// gets in at once, and a crowd on loopback leaves the network its room.
TEST(ServerProgram, CrowdFromOneAddressLeavesEveryoneElseRoom) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
  std::string why;
  auto crowd_net = testkit::PeerNamespace::create(why);
  if (!crowd_net) GTEST_SKIP() << why;
  auto phone_net = testkit::PeerNamespace::create(why);
  if (!phone_net) GTEST_SKIP() << why;
  ASSERT_TRUE(raise_open_file_limit().ok());  // the test holds over a thousand sockets
  testkit::TempDir config;
  write_program_settings(config);
  testkit::Program program("/usr/bin/prlimit", {"--nofile=4096:4096", MEROVANE_PROGRAM, "--headless"},
                           program_env(config));
  const auto port = program_port(program);
  ASSERT_TRUE(port.has_value());
  const std::string pin = program_pin(program);
  ASSERT_FALSE(pin.empty());
  const std::size_t share = pending_share(pending_handshake_limit(4096));
  constexpr std::size_t kCrowd = 520;

  const auto crowd_from = [&](const testkit::PeerNamespace* from) {
    std::vector<testkit::PhoneSim> crowd;
    for (std::size_t i = 0; i < kCrowd; ++i) {
      auto sim = from == nullptr ? testkit::PhoneSim::connect(*port)
                                 : testkit::PhoneSim::connect(*port, from->host_ip(), from->path());
      EXPECT_TRUE(sim.ok()) << i << ": " << sim.error().message();
      if (sim.ok()) crowd.push_back(std::move(sim).value());
    }
    return crowd;
  };
  const auto visit = [&](const testkit::PeerNamespace* from) {
    std::optional<testkit::PhoneSim> phone;
    const std::string reply = pair_phone(*port, from, from == nullptr ? "" : pin, phone);
    EXPECT_TRUE(reply.starts_with(R"({"ok":true,)")) << (from == nullptr ? "loopback: " : "LAN: ") << reply;
    if (!phone) return;
    EXPECT_TRUE(program.wait_for_line("SESSION {", 5s).has_value());
    EXPECT_TRUE(phone->send(PacketKind::Bye).ok());
    EXPECT_TRUE(program.wait_for_line("SESSION null", 5s).has_value());
  };

  auto lan_crowd = crowd_from(crowd_net.get());
  EXPECT_TRUE(closed_become(lan_crowd, kCrowd - share, 10s)) << "the crowd kept more than its share";
  visit(phone_net.get());
  visit(nullptr);
  auto local_crowd = crowd_from(nullptr);
  EXPECT_TRUE(closed_become(local_crowd, kCrowd - share, 10s)) << "loopback kept more than its share";
  visit(phone_net.get());
  // The crowds' places are still held: only their own extras were closed.
  std::size_t open = 0;
  for (auto* crowd : {&lan_crowd, &local_crowd}) {
    for (auto& c : *crowd) open += c.closed_within(0ms) ? 0u : 1u;
  }
  EXPECT_EQ(open, 2 * share);
}

// A peer that sends large Pings and reads nothing is held back by TCP once
// the program has a few MiB of Pongs waiting for it; when it reads, every
// Pong arrives, in order.
TEST(ServerProgram, PingFloodIsHeldBackAndEveryPongArrives) {
  testkit::TempDir config;
  write_program_settings(config);
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"}, program_env(config));
  const auto port = program_port(program);
  ASSERT_TRUE(port.has_value());
  auto phone = testkit::PhoneSim::connect(*port);
  ASSERT_TRUE(phone.ok()) << phone.error().message();
  auto reply = phone->handshake({});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  ASSERT_EQ(reply->json().find("ok")->as_bool(), true) << reply->text();

  constexpr std::size_t kPings = 48;
  constexpr std::size_t kPingBytes = 16u << 20;
  constexpr std::size_t kChunk = 1u << 20;
  std::atomic<std::size_t> sent_bytes{0}, sent_pings{0};
  std::atomic<bool> stop{false}, flood_done{false};
  std::thread flood([&] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(true); }
    } done{flood_done};
    std::vector<std::uint8_t> ping = testkit::sim_header(static_cast<std::uint8_t>(PacketKind::Ping), 0,
                                                         static_cast<std::uint32_t>(kPingBytes), 0);
    for (std::size_t n = 0; n < kPings && !stop.load(); ++n) {
      std::vector<std::uint8_t> packet = ping;
      packet.resize(ping.size() + kPingBytes, static_cast<std::uint8_t>(n));
      for (std::size_t at = 0; at < packet.size(); at += kChunk) {
        const std::size_t len = std::min(kChunk, packet.size() - at);
        if (!phone->send_raw(std::span<const std::uint8_t>(packet).subspan(at, len)).ok()) return;
        sent_bytes.fetch_add(len);
      }
      sent_pings.fetch_add(1);
    }
  });
  // Held back: nothing more goes out for a second while nothing is read.
  std::size_t seen = 0;
  for (auto still = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - still < 1s;) {
    std::this_thread::sleep_for(50ms);
    if (sent_bytes.load() != seen) {
      seen = sent_bytes.load();
      still = std::chrono::steady_clock::now();
    }
  }
  EXPECT_LT(seen, 8 * kPingBytes) << "the program kept reading Pings nobody read the Pongs of";
  EXPECT_GT(seen, kMaxQueuedPongBytes);
  stop.store(true);

  // Read from here on: the Ping under way completes, and each has its Pong.
  std::size_t pongs = 0;
  while (!(flood_done.load() && pongs == sent_pings.load())) {
    auto pong = phone->read_kind(PacketKind::Pong, 5s);
    if (!pong.ok()) break;
    ASSERT_EQ(pong->payload.size(), kPingBytes);
    EXPECT_EQ(pong->payload.front(), static_cast<std::uint8_t>(pongs));
    EXPECT_EQ(pong->payload.back(), static_cast<std::uint8_t>(pongs));
    ++pongs;
  }
  flood.join();
  EXPECT_EQ(pongs, sent_pings.load()) << "a Pong was lost";
  ASSERT_TRUE(phone->send(PacketKind::Bye).ok());
  EXPECT_TRUE(program.wait_for_line("SESSION null", 5s).has_value());
}

// The deadlines and the pause in real time, at once: a connection that never
// sends its Hello, a session that falls silent and an address that guessed.
TEST(ServerProgram, HelloDeadlineSilenceAndPauseEndInRealTime) {
  std::string why;
  auto guesser = testkit::PeerNamespace::create(why);
  if (!guesser) GTEST_SKIP() << why;
  testkit::TempDir config;
  write_program_settings(config);
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"}, program_env(config));
  const auto port = program_port(program);
  ASSERT_TRUE(port.has_value());
  const std::string pin = program_pin(program);
  ASSERT_FALSE(pin.empty());
  using Steady = std::chrono::steady_clock;

  const std::string wrong = pin == "000000" ? "111111" : "000000";
  std::optional<testkit::PhoneSim> kept;
  for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) {
    EXPECT_NE(pair_phone(*port, guesser.get(), wrong, kept).find("wrong_pin"), std::string::npos);
  }
  const auto paused_at = Steady::now();
  // Tries during the quiet session below are told "busy", and go on.
  Steady::duration silent_for{}, quiet_for{};
  std::thread silent([&] {
    auto sim = testkit::PhoneSim::connect(*port);
    if (!sim.ok()) return;
    const auto from = Steady::now();
    if (sim->closed_within(15s)) silent_for = Steady::now() - from;
  });
  std::thread quiet([&] {
    auto sim = testkit::PhoneSim::connect(*port, "127.0.0.1");
    if (!sim.ok()) return;
    testkit::HelloFields hello;
    hello.device_id = "quiet";
    if (!sim->handshake(hello).ok()) return;
    const auto from = Steady::now();
    if (sim->closed_within(15s)) quiet_for = Steady::now() - from;
  });

  Steady::duration paused_for{};
  while (Steady::now() - paused_at < 40s) {
    if (pair_phone(*port, guesser.get(), pin, kept).starts_with(R"({"ok":true,)")) {
      paused_for = Steady::now() - paused_at;
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  silent.join();
  quiet.join();
  EXPECT_GE(silent_for, 9500ms);
  EXPECT_LT(silent_for, 12s);
  EXPECT_GE(quiet_for, 7900ms);
  EXPECT_LT(quiet_for, 10s);
  EXPECT_GE(paused_for, PinAttempts::kPause - 1s);
  EXPECT_LT(paused_for, PinAttempts::kPause + 3s);
}

}  // namespace
}  // namespace merovane
