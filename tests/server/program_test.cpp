// The real program in its window-less mode: a simulated phone on loopback
// holds a media session with it and says goodbye.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "testkit/phone_sim.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;

TEST(ServerProgram, LoopbackPhoneHoldsAMediaSession) {
  testkit::TempDir config;
  std::filesystem::create_directories(config.path() / "Merovane");
  json::Value settings = json::Value::object();
  settings.set("port", 0);  // any free port; the program prints the one it bound
  settings.set("pc_name", "Program PC");
  settings.set("mic_enabled", false);
  settings.set("speaker_enabled", false);
  ASSERT_TRUE(write_file((config.path() / "Merovane" / "settings.json").string(), json::to_string(settings)).ok());
  testkit::Program program(MEROVANE_PROGRAM, {"--headless"},
                           {"XDG_CONFIG_HOME=" + config.str(), "MEROVANE_LOG=warn"});
  const auto port_line = program.wait_for_line("PORT ", 10s);
  ASSERT_TRUE(port_line.has_value());
  const auto port = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));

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

}  // namespace
}  // namespace merovane
