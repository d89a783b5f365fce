/*
 * Runs each test between the start of its own sound server and a check that nothing was left
 * behind. The check needs the server still running, so it comes before the reset.
 */
#include "sound_fixture.h"

#include <unistd.h>

#include <csignal>

namespace merovane::testkit {

void SoundServerTest::SetUp() {
  // The program ignores SIGPIPE process-wide; a FIFO whose reader went away
  // must give EPIPE here too.
  std::signal(SIGPIPE, SIG_IGN);
  auto started = SoundServer::start(GetParam());
  if (!started.ok() && pipewire()) GTEST_SKIP() << "PipeWire cannot start here: " << started.error().message();
  ASSERT_TRUE(started.ok()) << started.error().message();
  server_ = std::move(*started);
}

void SoundServerTest::TearDown() {
  // TearDown runs even when SetUp skipped or failed, and then there is no server to ask.
  if (!server_) return;
  // The streamed text is evaluated only on failure, when the list is not empty and front() is
  // valid.
  EXPECT_TRUE(our_modules().empty()) << "left loaded: " << our_modules().front();
  EXPECT_EQ(child_pids(), server_->pids());
  server_.reset();
}

std::vector<std::string> SoundServerTest::our_modules() const {
  std::vector<std::string> out;
  for (const auto& line : server_->module_lines()) {
    if (line.find("merovane_") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string SoundServerTest::default_sink() const {
  return server_->pactl_text({"get-default-sink"});
}

}  // namespace merovane::testkit
