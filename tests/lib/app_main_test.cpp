/*
 * Checks which command lines select the windowless mode: an argument must equal --headless byte
 * for byte, and its position does not matter, the first one included.
 */
#include "lib/app_main.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace merovane {
namespace {

TEST(AppMain, OnlyTheExactSwitchSelectsTheWindowlessMode) {
  struct Case {
    std::vector<std::string> args;
    bool headless;
  };
  const Case cases[] = {
      {{"merovane"}, false},
      {{"merovane", "--headless"}, true},
      {{"--headless"}, true},
      {{"merovane", "x", "--headless", "y"}, true},
      {{"merovane", "--HEADLESS"}, false},
      {{"merovane", "-headless"}, false},
      {{"merovane", "--headless=1"}, false},
      {{"merovane", "--headless "}, false},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    // argv needs writable char pointers, so they point into this copy, which must outlive the
    // call.
    auto args = c.args;
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_EQ(wants_headless(static_cast<int>(argv.size()), argv.data()), c.headless) << c.args.back();
  }
}

}  // namespace
}  // namespace merovane
