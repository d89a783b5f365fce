/*
 * Opens the virtual microphone on a real sound server and follows the samples from write_pcm
 * through the FIFO to a recorder, then tries a full FIFO, a source that vanishes and a refused
 * module. A scripted pactl covers the case where no FIFO appears. Log lines are checked too,
 * because payloads arrive many times a second and a line for each would flood the log.
 */
#include "audio/linux/pipe_mic.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "pcm_helpers.h"
#include "sound_fixture.h"
#include "testkit/temp_dir.h"
#include "testkit/tool_dir.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using testkit::ScopedEnv;

TEST(MicFifoPath, RuntimeFolderThenTemporaryFolder) {
  struct Case {
    std::optional<std::string> runtime, tmp;
    std::string path;
  };
  // nullopt leaves a variable unset. A trailing slash in the folder's name is not doubled in the
  // path.
  const Case cases[] = {
      {"/run/user/1000", "/var/tmp", "/run/user/1000/merovane-mic.fifo"},
      {std::nullopt, "/var/tmp", "/var/tmp/merovane-mic.fifo"},
      {std::nullopt, std::nullopt, "/tmp/merovane-mic.fifo"},
      {"/run/user/7/", std::nullopt, "/run/user/7/merovane-mic.fifo"},
  };
  for (const auto& c : cases) {
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv tmp_env("TMPDIR", c.tmp);
    EXPECT_EQ(mic_fifo_path(), c.path);
  }
}

// Records the log lines of the audio target while it lives.
class LogRecorder {
 public:
  // The filter must let info lines through, or the ready line would not be recorded. The capture
  // holds this, so the recorder has to stay where it was built.
  LogRecorder() {
    log_set_filter("info");
    log_set_capture([this](LogLevel level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      if (target == log_target::audio) lines_.emplace_back(level, std::string(message));
    });
  }
  // Takes the capture out again; a later log line would otherwise call into a destroyed object.
  ~LogRecorder() { log_set_capture({}); }
  std::vector<std::pair<LogLevel, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// Each entry of /proc/self/fd is a link to what the descriptor has open. An entry that disappears
// during the walk gives an error and an empty path, which matches nothing.
bool fd_open_on(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == path) return true;
  }
  return false;
}

using VirtualMicTest = testkit::SoundServerTest;

TEST_P(VirtualMicTest, ToneReachesARecorderBitForBit) {
  const std::string path = mic_fifo_path();
  // Asserted before the next line writes to that path, so the planted file lands in the test
  // server's own folder.
  ASSERT_EQ(path, server_->runtime_dir() + "/merovane-mic.fifo");
  // A plain file now sits where the FIFO belongs, and opening the mic has to get past it.
  std::ofstream(path) << "left by a crash";
  LogRecorder log;

  auto mic = open_virtual_mic(48000, 1);
  ASSERT_TRUE(mic.ok()) << mic.error().message() << server_->log();
  EXPECT_EQ((*mic)->name(), "Merovane Virtual Mic");
  // Borrowed from mic for its module id; it dangles once mic is reset.
  const auto* pipe = dynamic_cast<PipeMic*>(mic->get());
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::pair<LogLevel, std::string>>{
                             {LogLevel::Info, "virtual mic ready (module " + pipe->module_id() + ")"}}));
  ASSERT_EQ(our_modules().size(), 1u);
  // A module line starts with the id and a tab, so the text before the first tab is compared.
  EXPECT_EQ(our_modules()[0].substr(0, our_modules()[0].find('\t')), pipe->module_id());
  EXPECT_NE(server_->pactl_text({"list", "sources"}).find("device.description = \"Merovane Virtual Mic\""),
            std::string::npos);

  ProcessSpec rec;
  rec.search_path = server_->tools_path();
  rec.argv = {"parec", "-d", "merovane_mic", "--raw", "--format=s16le", "--rate=48000",
              "--channels=1", "--latency-msec=20"};
  rec.err = ChildStdio::Null;
  auto parec = spawn_process(rec);
  ASSERT_TRUE(parec.ok());
  // The source is read only while someone records it.
  const auto connected_by = mono_now() + 5s;
  while (server_->pactl_text({"list", "short", "source-outputs"}).empty() && mono_now() < connected_by) {
    sleep_for(20ms);
  }

  // 0.5 s. PipeWire resamples and pads gaps with silence, so there only the
  // tone's presence is checked; PulseAudio hands the bytes on unchanged.
  const auto tone = pipewire() ? testkit::sine_pcm(24000, 1, 1000) : testkit::chirp_pcm(24000, 1);
  constexpr std::size_t kPayload = 960;            // 10 ms, as the phone sends it
  // The tone is 48000 bytes, sent as 50 payloads of 480 samples. The sleep keeps to about real
  // time; sent all at once, the tone would overrun the FIFO and lose its tail.
  for (std::size_t at = 0; at < tone.size(); at += kPayload) {
    (*mic)->write_pcm(std::span(tone).subspan(at, std::min(kPayload, tone.size() - at)));
    sleep_for(10ms);
  }
  std::vector<std::uint8_t> got;
  // PipeWire records silence before the tone too: take twice its length.
  testkit::read_until(parec->stdout_pipe().get(), got, pipewire() ? 2 * tone.size() : tone.size(), mono_now() + 5s);
  (void)parec->kill();
  (void)parec->wait();

  // The search below reads 64 bytes from got.
  ASSERT_GE(got.size(), 64u);
  if (pipewire()) {
    // The loudest 100 ms of the recording is the tone (a full window of it
    // gives about 0.019).
    double loudest = 0;
    // Windows of 9600 bytes (100 ms) that move on by 1920 (20 ms), so several lie wholly inside
    // the 500 ms tone wherever it starts.
    for (std::size_t at = 0; at + 9600 <= got.size(); at += 1920) {
      const std::vector<std::uint8_t> window(got.begin() + static_cast<std::ptrdiff_t>(at),
                                             got.begin() + static_cast<std::ptrdiff_t>(at + 9600));
      loudest = std::max(loudest, testkit::tone_power(window, 1, 1000));
    }
    EXPECT_GT(loudest, 5e-3) << "the tone did not arrive";
  } else {
    // Looks for the start of the recording inside the tone, not the other way round. As no stretch
    // of the chirp repeats, the offset is exactly the number of bytes lost at the start.
    const std::size_t start = testkit::find_bytes(tone, got.data(), 64);
    ASSERT_NE(start, std::string::npos) << "recording does not start inside the tone";
    EXPECT_LE(start, 960u * 2) << "more than 20 ms lost at the start";
    // With the start accounted for, nothing may be missing or added up to the end.
    EXPECT_EQ(got.size(), tone.size() - start);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), tone.begin() + static_cast<std::ptrdiff_t>(start)));
  }
  // Shows that the probe does see the open FIFO, which gives the opposite check after the reset
  // its meaning.
  EXPECT_TRUE(fd_open_on(path));

  mic->reset();
  EXPECT_TRUE(our_modules().empty());
  EXPECT_FALSE(fd_open_on(path));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_P(VirtualMicTest, FullFifoDropsTheRestSilently) {
  LogRecorder log;
  auto mic = open_virtual_mic(48000, 1);
  ASSERT_TRUE(mic.ok()) << mic.error().message();
  // Nobody records, so the FIFO fills (about 64 KiB) and the rest must go.
  const std::vector<std::uint8_t> big(256 * 1024, 0x11);
  (*mic)->write_pcm(big);
  (*mic)->write_pcm(big);
  std::size_t buffered = 0;
  {
    // The mic still holds its write end, so there is no end of file; O_NONBLOCK makes read fail
    // once the FIFO is empty instead of waiting.
    const int fd = ::open(mic_fifo_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> buf(big.size());
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) buffered += static_cast<std::size_t>(n);
    ::close(fd);
  }
  EXPECT_GT(buffered, 0u);
  EXPECT_LT(buffered, big.size());
  mic->reset();
  EXPECT_EQ(log.lines().size(), 1u) << "only the ready line";
}

// A source gone from under the writer (as when its server dies) fails
// every payload: one warning for the episode, and the sink says why.
TEST_P(VirtualMicTest, WriteAfterTheServerDroppedTheSourceWarnsOnce) {
  LogRecorder log;
  auto mic = open_virtual_mic(48000, 2);
  ASSERT_TRUE(mic.ok()) << mic.error().message();
  EXPECT_EQ((*mic)->failure(), std::nullopt);
  const auto* pipe = dynamic_cast<PipeMic*>(mic->get());
  // Unloads the module behind the mic's back, so the mic learns of it only by writing.
  auto unloaded = server_->pactl({"unload-module", pipe->module_id()});
  ASSERT_TRUE(unloaded.ok() && unloaded->status.success());
  // The server closes its end shortly after the unload returns.
  const std::vector<std::uint8_t> payload(1920, 0);
  const auto deadline = mono_now() + 5s;
  while (!(*mic)->failure() && mono_now() < deadline) {
    (*mic)->write_pcm(payload);
    sleep_for(5ms);
  }
  // Fifty more failing writes must add no log line: the total stays at the ready line and one
  // warning.
  for (int i = 0; i < 50; ++i) (*mic)->write_pcm(payload);
  // EPIPE comes back as an error because the fixture ignores SIGPIPE; by default the signal would
  // end the process.
  EXPECT_EQ((*mic)->failure(), "mic fifo: " + errno_text(EPIPE));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (std::pair{LogLevel::Warn, "mic fifo: " + errno_text(EPIPE)}));
  mic->reset();  // its unload fails and is ignored
}

// What piles up while nobody records is played late once someone does, so
// the FIFO holds only about 170 ms at the stream's rate and channel count.
TEST_P(VirtualMicTest, FifoHoldsAboutAFifthOfASecond) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    int bytes;
  };
  // At 48 kHz mono, 96000 bytes a second, 16384 bytes last 170 ms; stereo doubles both. Linux
  // rounds a pipe's size up to a power of two, so 16 kHz mono gets 8192 bytes (256 ms), where 170
  // ms would be 5440.
  for (const Case& c : {Case{16000, 1, 8192}, Case{48000, 1, 16384}, Case{48000, 2, 32768}}) {
    auto mic = open_virtual_mic(c.rate, c.channels);
    ASSERT_TRUE(mic.ok()) << mic.error().message();
    // The capacity belongs to the pipe, so this second descriptor reports what the mic has set.
    UniqueFd fifo(::open(mic_fifo_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fifo);
    EXPECT_EQ(::fcntl(fifo.get(), F_GETPIPE_SZ), c.bytes) << c.rate << " Hz x" << c.channels;
  }
}

TEST_P(VirtualMicTest, RefusedModuleGivesTheToolsText) {
  if (pipewire()) GTEST_SKIP() << "PipeWire loads a pipe source with rate=0; only PulseAudio refuses it";
  auto mic = open_virtual_mic(0, 1);
  ASSERT_FALSE(mic.ok());
  EXPECT_EQ(mic.error().message(),
            "pactl load-module module-pipe-source source_name=merovane_mic file=" +
                server_->runtime_dir() +
                "/merovane-mic.fifo format=s16le rate=0 channels=1 "
                "source_properties='device.description=\"Merovane Virtual Mic\" "
                "device.icon_name=audio-input-microphone': Failure: Module initialization failed");
  // The server still works afterwards.
  auto again = open_virtual_mic(48000, 1);
  // The same source name and path work at once, so the failed attempt left nothing in the way.
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST(VirtualMic, FifoThatNeverAppearsUnloadsAndNamesThePath) {
  testkit::ToolDir tools;
  // Claims success with module id 77 but creates no FIFO, so the failure comes when the mic opens
  // the path.
  tools.script("pactl", "case \"$1\" in load-module) echo 77;; esac");
  testkit::TempDir runtime_dir;
  const std::string runtime = runtime_dir.str();
  ScopedEnv path_env("PATH", tools.path());
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime);

  auto mic = open_virtual_mic(16000, 1);
  ASSERT_FALSE(mic.ok());
  EXPECT_EQ(mic.error().message(), "opening " + runtime + "/merovane-mic.fifo");
  ASSERT_NE(mic.error().cause(), nullptr);
  EXPECT_EQ(mic.error().cause()->message(), errno_text(ENOENT));
  const auto calls = tools.calls("pactl");
  // Exactly a load and an unload: the module is taken back by the id it printed, and the error
  // still tells of the open that failed.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{
                          "load-module", "module-pipe-source", "source_name=merovane_mic",
                          "file=" + runtime + "/merovane-mic.fifo", "format=s16le",
                          "rate=16000", "channels=1",
                          "source_properties='device.description=\"Merovane Virtual Mic\" "
                          "device.icon_name=audio-input-microphone'"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"unload-module", "77"}));
}

MEROVANE_ON_BOTH_SERVERS(VirtualMicTest);

}  // namespace
}  // namespace merovane
