#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testkit/child_pids.h"
#include "testkit/sound_server.h"
#include "testkit/sound_server_param.h"

namespace merovane::testkit {

// Each test gets its own sound server (ctest runs cases in parallel
// processes, and module state must not be shared), once with PulseAudio and
// once with PipeWire; the PipeWire case skips, saying why, where PipeWire
// cannot start. At the end the test must have left no module of ours loaded
// and no child but the server's daemons.
class SoundServerTest : public testing::TestWithParam<SoundServerKind> {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool pipewire() const { return GetParam() == SoundServerKind::PipeWire; }
  // Module lines naming our devices.
  std::vector<std::string> our_modules() const;
  std::string default_sink() const;

  std::unique_ptr<SoundServer> server_;
};

}  // namespace merovane::testkit
