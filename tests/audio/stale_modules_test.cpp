#include "audio/linux/stale_modules.h"

#include <gtest/gtest.h>

#include "sound_fixture.h"

namespace merovane {
namespace {

TEST(StaleModuleIds, PicksLinesNamingOurDevices) {
  struct Case {
    std::string list;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"12\tmodule-pipe-source\tsource_name=merovane_mic file=/run/m.fifo\t", {"12"}},
      {"  7 module-null-sink sink_name=merovane_speaker\r\n", {"7"}},
      {"3\tmodule-null-sink\tsink_name=desk\t\n4\tmodule-null-source\tsource_name=mic\t\n", {}},
      {"1\tmodule-native-protocol-unix\t\n"
       "12\tmodule-pipe-source\tsource_name=merovane_mic\t\r\n"
       "536870912\tmodule-null-sink\tsink_properties='x' sink_name=merovane_speaker\t\n",
       {"12", "536870912"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(stale_module_ids(c.list), c.ids) << c.list;
}

using StaleModulesTest = testkit::SoundServerTest;

TEST_F(StaleModulesTest, UnloadsWhatAnEarlierRunLeftAndNothingElse) {
  const std::vector<std::vector<std::string>> loads = {
      {"load-module", "module-pipe-source", "source_name=merovane_mic",
       "file=" + server_->runtime_dir() + "/left.fifo"},
      {"load-module", "module-null-sink", "sink_name=merovane_speaker"},
      {"load-module", "module-null-sink", "sink_name=desk_extra"},
  };
  for (const auto& args : loads) ASSERT_FALSE(server_->pactl_text(args).empty());
  ASSERT_EQ(our_modules().size(), 2u);

  unload_stale_modules();

  EXPECT_TRUE(our_modules().empty());
  bool extra_left = false;
  for (const auto& line : server_->module_lines()) {
    if (line.find("sink_name=desk_extra") == std::string::npos) continue;
    extra_left = true;
    (void)server_->pactl_text({"unload-module", line.substr(0, line.find('\t'))});
  }
  EXPECT_TRUE(extra_left);
}

}  // namespace
}  // namespace merovane
