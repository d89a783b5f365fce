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
  // The tests point XDG_CONFIG_HOME at this temporary directory, so the user's own settings are
  // neither read nor changed.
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
  // No line within the time is reported as an empty result, so the caller can stop the test with
  // an assertion.
  if (!port_line) return std::nullopt;
  // Skips the five characters of "PORT ", so "PORT 41234" gives 41234.
  return static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));
}

TEST(ServerProgram, LoopbackPhoneHoldsAMediaSession) {
  testkit::TempDir config;
  write_program_settings(config);
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"},
                           {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
  // Waiting for the port line also makes sure the program is listening before the phone connects.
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

  // The program prints the session as JSON when it begins and as null when it ends; the test
  // follows its state through these lines.
  const auto session = program.wait_for_line("SESSION {", 5s);
  ASSERT_TRUE(session.has_value());
  EXPECT_NE(session->find(R"("device_name":"Sim Phone")"), std::string::npos) << *session;
  EXPECT_NE(session->find(R"("address":"127.0.0.1")"), std::string::npos) << *session;

  // The Pong has to return these eight bytes unchanged; the 42 at the end tells an echo from a
  // zeroed payload.
  const std::uint8_t token[8] = {0, 0, 0, 0, 0, 0, 0, 42};
  ASSERT_TRUE(phone->send(static_cast<std::uint8_t>(PacketKind::Ping), token).ok());
  auto pong = phone->read_kind(PacketKind::Pong);
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->payload, std::vector<std::uint8_t>(token, token + 8));

  ASSERT_TRUE(phone->send(PacketKind::Bye).ok());
  // After the Bye it is the program that closes the connection, and then it reports the session as
  // ended.
  EXPECT_TRUE(phone->closed_within(2s));
  EXPECT_TRUE(program.wait_for_line("SESSION null", 5s).has_value());
}

// Through the real program, with two peers on the network: a neighbour who
// guesses PINs and the user's phone.
TEST(ServerProgram, GuessingNeighbourDoesNotKeepThePhoneOut) {
  std::string why;
  auto neighbour = testkit::PeerNamespace::create(why);
  // Creating a network namespace can be refused on some machines; the test is then skipped with
  // the reason instead of failing.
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
  // The program prints its PIN after the four characters "PIN ".
  const std::string pin = pin_line->substr(4);

  // The reply's JSON text; the connections are kept open. The link of a
  // new namespace may need a moment to come up.
  std::vector<testkit::PhoneSim> kept;
  // Failures come back as text too. It matches none of the expected replies, so the failing
  // comparison prints the cause.
  auto attempt = [&](const testkit::PeerNamespace& from, const std::string& with_pin, std::string id) {
    for (int i = 0;; ++i) {
      auto sim = testkit::PhoneSim::connect(*port, from.host_ip(), from.path());
      if (!sim.ok()) {
        // Gives up on the 51st failed connection, after 50 pauses of 40 ms, or about two seconds
        // of waiting.
        if (i == 50) return "no connection: " + sim.error().message();
        std::this_thread::sleep_for(40ms);
        continue;
      }
      testkit::HelloFields hello;
      // Moving `id` inside the loop is fine: once connected, each path returns, so this runs once
      // per call.
      hello.device_id = std::move(id);
      hello.pin = with_pin;
      auto reply = sim->handshake(hello);
      if (!reply.ok()) return "no reply: " + reply.error().message();
      kept.push_back(std::move(sim).value());
      return reply->text();
    }
  };
  const std::string refused = R"({"ok":false,"pc_name":"Program PC","reason":"wrong_pin"})";
  // Should the program's PIN happen to be 000000, the guess switches to another value so that it
  // stays wrong.
  const std::string wrong = pin == "000000" ? "111111" : "000000";
  for (std::size_t i = 0; i < PinAttempts::kMaxWrong; ++i) {
    EXPECT_EQ(attempt(*neighbour, wrong, "guesser"), refused);
    // Taking one toast line per guess leaves none of them for the check at the end, which must
    // find no further toast.
    EXPECT_TRUE(program.wait_for_line("TOAST ", 5s).has_value());
  }
  EXPECT_EQ(attempt(*neighbour, pin, "guesser"), refused) << "the right PIN was compared in the pause";

  const std::string accepted = attempt(*phone_net, pin, "users-phone");
  EXPECT_TRUE(accepted.starts_with(R"({"ok":true,)")) << accepted;
  ASSERT_FALSE(kept.empty());
  // `attempt` appends a connection after each answered handshake, so the last one is the user's
  // phone.
  ASSERT_TRUE(kept.back().send(PacketKind::Bye).ok());
  std::vector<std::string> lines;
  // Reads up to the end of the session. Any toast for the right PIN sent during the pause would
  // have been printed before that.
  while (auto line = program.read_line(5s)) {
    if (*line == "SESSION null") break;
    lines.push_back(*line);
  }
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("TOAST ")) << line;
}

// Started with the common soft limit of 1024 open files, the program takes
// what the hard limit allows; connections that owe their Hello are bounded,
// and once they have gone a phone gets in again.
TEST(ServerProgram, RaisesItsOpenFileLimitAndBoundsSilentConnections) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
  testkit::TempDir config;
  write_program_settings(config);
  // prlimit sets soft limit 1024 and hard limit 4096 and then replaces itself with the program, so
  // `pid()` below is the program's own process.
  testkit::Program program("/usr/bin/prlimit", {"--nofile=1024:4096", MEROVANE_PROGRAM, "--headless"},
                           {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
  const auto port = program_port(program);
  ASSERT_TRUE(port.has_value());
  std::istringstream limits(read_file("/proc/" + std::to_string(program.pid()) + "/limits").value());
  std::string line;
  // Stops at the wanted row; the empty body is intended.
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  // After the label come the soft limit, the hard limit and the unit, separated by spaces, so two
  // extractions are enough.
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "4096") << line;
  EXPECT_EQ(hard, "4096") << line;

  // Computed from the raised limit of 4096, not from the 1024 the program was started with.
  const std::size_t bound = pending_handshake_limit(4096);
  std::vector<testkit::PhoneSim> silent;
  for (std::size_t i = 0; i < bound; ++i) {
    auto sim = testkit::PhoneSim::connect(*port);
    ASSERT_TRUE(sim.ok()) << i << ": " << sim.error().message();
    // Keeping the object keeps the connection open, and with it a place among those that have sent
    // no Hello.
    silent.push_back(std::move(sim).value());
  }
  auto one_more = testkit::PhoneSim::connect(*port);
  // Connecting still succeeds past the bound, because the kernel completes it before the program
  // accepts; the refusal shows as a close.
  ASSERT_TRUE(one_more.ok()) << one_more.error().message();
  EXPECT_TRUE(one_more->closed_within(3s)) << "a connection past the bound was kept";

  // Destroying the simulated phones closes their connections and so frees the places.
  silent.clear();
  bool paired = false;
  // The program notices the closed connections in its own time, so early tries may still be turned
  // away; 40 tries with 100 ms between them allow for that.
  for (int attempt = 0; attempt < 40 && !paired; ++attempt) {
    auto phone = testkit::PhoneSim::connect(*port);
    ASSERT_TRUE(phone.ok()) << phone.error().message();
    auto reply = phone->handshake({}, 2s);
    // The reply is looked at only if the handshake gave one; a closed connection counts as not yet
    // paired.
    paired = reply.ok() && reply->json().find("ok")->as_bool();
    if (!paired) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(paired) << "no phone got in after the silent connections left";
}

}  // namespace
}  // namespace merovane
