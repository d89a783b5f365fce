#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testkit/sound_server.h"

namespace merovane::testkit {

// Pids of this process's children, zombies included.
std::vector<pid_t> child_pids();

// Each test gets its own sound server (ctest runs cases in parallel
// processes, and module state must not be shared). At the end the test must
// have left no module of ours loaded and no child but the server.
class SoundServerTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Module lines naming our devices.
  std::vector<std::string> our_modules() const;
  std::string default_sink() const;

  std::unique_ptr<SoundServer> server_;
};

}  // namespace merovane::testkit
