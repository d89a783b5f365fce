/*
 * Puts a scripted pactl, or none at all, on PATH and checks what the audio code makes of its exit,
 * output and silence. run_pactl gives trimmed output or an error that names the command line;
 * audio_tools_status boils the same run down to one of two fixed answers. ToolDir records the
 * arguments of each call, so the tests also pin what was asked.
 */
#include "audio/linux/pactl.h"

#include <gtest/gtest.h>

#include <future>

#include "audio/linux/audio_status.h"
#include "audio/linux/parec_capture.h"
#include "audio/linux/pipe_mic.h"
#include "audio/linux/stale_modules.h"
#include "sound_fixture.h"
#include "testkit/temp_dir.h"
#include "testkit/tool_dir.h"

namespace merovane {
namespace {

using testkit::ScopedEnv;
using testkit::ToolDir;

TEST(RunPactl, OutputAndErrors) {
  struct Case {
    const char* body;
    std::vector<std::string> args;
    bool ok;
    std::string text;  // trimmed output, or the error text
  };
  // The octal escape \377 is the byte 0xFF, which is not valid UTF-8 and comes back as U+FFFD (EF
  // BF BD). The expected literal is split before "b" because a hex escape swallows all hex digits
  // that follow it. On failure standard output is left out: "noise" does not reach the message,
  // which then ends at the colon.
  const Case cases[] = {
      {"printf '  42\\n\\n'", {"load-module", "module-null-sink"}, true, "42"},
      // Standard input is empty: a tool that reads it does not hang.
      {"cat; echo done", {"info"}, true, "done"},
      {"printf 'a\\377b'", {"get-default-sink"}, true, "a\xEF\xBF\xBD" "b"},
      {"echo 'Failure: No such entity ' >&2; exit 1", {"unload-module", "9999"}, false,
       "pactl unload-module 9999: Failure: No such entity"},
      {"echo noise; exit 2", {"set-default-sink", "two words"}, false,
       "pactl set-default-sink two words: "},
      {"echo 'Connection failure' >&2; kill -KILL $$", {"info"}, false,
       "pactl info: Connection failure"},
  };
  for (const Case& c : cases) {
    ToolDir tools;
    tools.script("pactl", c.body);
    ScopedEnv path_env("PATH", tools.path());
    auto r = run_pactl(c.args);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.text) << c.body;
    // One call means no retry after a failure. "two words" must arrive as a single argument,
    // although the error text joins arguments with plain spaces.
    ASSERT_EQ(tools.calls("pactl").size(), 1u);
    EXPECT_EQ(tools.calls("pactl")[0], c.args);
  }
}

const AudioStatus kReady{true, "Merovane Virtual Mic (PipeWire/PulseAudio)", "none", true,
                         "Merovane Phone Speaker (PipeWire/PulseAudio)"};
// The shared answer for a pactl that is absent, exits non-zero, is killed or hangs; the tests
// below compare each of these with it.
const AudioStatus kMissing{
    false, "PulseAudio/PipeWire tools not found. Install pipewire-pulse or pulseaudio-utils.",
    "linux_pulse", false, "PulseAudio/PipeWire tools not found."};

TEST(AudioToolsStatus, OnlyTheExitOfPactlInfoCounts) {
  struct Case {
    const char* body;
    const AudioStatus* expected;
  };
  for (const Case& c : {Case{"echo 'Server Name: x'", &kReady}, Case{"exit 1", &kMissing},
                        Case{"kill -KILL $$", &kMissing}}) {
    ToolDir tools;
    tools.script("pactl", c.body);
    ScopedEnv path_env("PATH", tools.path());
    EXPECT_EQ(audio_tools_status(), *c.expected) << c.body;
    EXPECT_EQ(tools.calls("pactl"), std::vector<std::vector<std::string>>{{"info"}});
  }
}

TEST(PactlMissing, EveryUserGivesTheInstallHint) {
  ToolDir empty;
  ScopedEnv path_env("PATH", empty.path());

  auto run = run_pactl({"info"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), kPactlNotFound);
  EXPECT_EQ(run.error().message(), "pactl not found (install pulseaudio-utils or pipewire-pulse)");
  // The message is the fixed hint; the underlying reason survives as the cause.
  ASSERT_NE(run.error().cause(), nullptr);

  EXPECT_EQ(audio_tools_status(), kMissing);
  // Returns nothing to check: it just has to come back without a pactl.
  unload_stale_modules();

  auto mic = open_virtual_mic(48000, 1);
  ASSERT_FALSE(mic.ok());
  EXPECT_EQ(mic.error().message(), kPactlNotFound);

  auto speaker = start_speaker_capture(false, [](std::vector<std::uint8_t>) { return true; });
  ASSERT_FALSE(speaker.ok());
  EXPECT_EQ(speaker.error().message(), kPactlNotFound);
}

// A hung sound server: every run ends at its deadline, the tool killed and
// reaped, as that command's failure.
TEST(PactlHung, RunsEndAtTheDeadline) {
  ToolDir tools;
  // exec turns the spawned shell into the sleep itself, so killing that one process leaves no
  // grandchild behind.
  tools.script("pactl", "exec /bin/sleep 60");
  ScopedEnv path_env("PATH", tools.path());
  // A second thread lets both deadlines run side by side instead of adding up. PATH stays set long
  // enough even if an assertion returns early: the future is destroyed before path_env, and its
  // destructor waits for the thread.
  auto status = std::async(std::launch::async, [] { return audio_tools_status(); });
  auto run = run_pactl({"list", "short", "modules"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), "pactl list short modules: timed out");
  EXPECT_TRUE(run.error().is(ErrorCode::TimedOut));
  EXPECT_EQ(status.get(), kMissing);
  EXPECT_TRUE(testkit::child_pids().empty());
}

}  // namespace
}  // namespace merovane
