#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testkit/sound_server.h"

namespace merovane::testkit {

// Test names end in the server's name.
inline std::string server_name(const testing::TestParamInfo<SoundServerKind>& param) {
  return kind_name(param.param);
}

}  // namespace merovane::testkit

// Registers every case of `suite` once per sound server.
#define MEROVANE_ON_BOTH_SERVERS(suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(Servers, suite,                                                   \
                           testing::Values(::merovane::testkit::SoundServerKind::PulseAudio, \
                                           ::merovane::testkit::SoundServerKind::PipeWire),  \
                           ::merovane::testkit::server_name)
