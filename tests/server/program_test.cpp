// The real program in its window-less mode: a simulated phone on loopback
// holds a media session with it and says goodbye.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "server/handshake_slots.h"
#include "server/pairing.h"
#include "testkit/net_namespace.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;

// A settings file for the program: any free port (it prints the one it
// bound), no sound-server tools.
void write_program_settings(const testkit::TempDir& config) {
  std::filesystem::create_directories(config.path() / "Merovane");
  json::Value settings = json::Value::object();
  settings.set("port", 0);
  settings.set("pc_name", "Program PC");
  settings.set("mic_enabled", false);
  settings.set("speaker_enabled", false);
  ASSERT_TRUE(write_file((config.path() / "Merovane" / "settings.json").string(), json::to_string(settings)).ok());
}

std::optional<std::uint16_t> program_port(testkit::Program& program) {
  const auto port_line = program.wait_for_line("PORT ", 10s);
  if (!port_line) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));
}

TEST(ServerProgram, LoopbackPhoneHoldsAMediaSession) {
  testkit::TempDir config;
  write_program_settings(config);
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"},
                           {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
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
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"},
                           {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
  const auto port = program_port(program);
  ASSERT_TRUE(port.has_value());
  const auto pin_line = program.wait_for_line("PIN ", 5s);
  ASSERT_TRUE(pin_line.has_value());
  const std::string pin = pin_line->substr(4);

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
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"}, {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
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
                           {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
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

}  // namespace
}  // namespace merovane
