/*
 * Checks speaker capture at three levels. Scripted pactl and parec pin the commands and their
 * order; a pipe filled beforehand drives speaker_capture_loop on the test's own thread; a real
 * sound server plays known tones that must turn up in the captured bytes. Chunks reach a
 * ChunkCollector through the callback made by sink_into, and tests wait on the collector. The
 * callback shares ownership of it, so a weak_ptr shows when the callback is gone, provided the
 * test has dropped its own pointer first.
 */
#include "audio/linux/parec_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "audio/linux/sound_names.h"
#include "pcm_helpers.h"
#include "sound_fixture.h"
#include "testkit/temp_dir.h"
#include "testkit/tool_dir.h"

namespace merovane {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;
using testkit::ScopedEnv;
using testkit::ToolDir;

// Stands in for the session's queue: keeps every chunk offered to it.
class ChunkCollector {
 public:
  // Runs on the capture thread. sizes_ok_ is sticky: one chunk of another size leaves it false for
  // good. The answer is true each time, so the collector does not end a capture.
  bool offer(std::vector<std::uint8_t> chunk) {
    std::lock_guard lock(mutex_);
    sizes_ok_ = sizes_ok_ && chunk.size() == kSpeakerChunkBytes;
    bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
    ++chunks_;
    changed_.notify_all();
    return true;
  }
  // Waits until `done(bytes)` holds or `timeout` passes.
  template <typename Pred>
  bool wait(Pred done, std::chrono::milliseconds timeout) {
    // The predicate is tested before the first wait, so bytes that are already there count. It
    // runs with mutex_ held and must not call the collector's own methods, which would lock the
    // same mutex again.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(bytes_); });
  }
  std::size_t chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  bool sizes_ok() {
    std::lock_guard lock(mutex_);
    return sizes_ok_;
  }
  // Hands out a copy, so a test can study it while the capture thread goes on appending.
  std::vector<std::uint8_t> bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  // Guards the bytes, the count and the size flag, which the capture thread writes and the test
  // reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> bytes_;
  std::size_t chunks_ = 0;
  bool sizes_ok_ = true;
};

// The lambda holds a share of the collector, which therefore lives as long as any copy of the
// callback does.
SpeakerChunkSink sink_into(const std::shared_ptr<ChunkCollector>& c) {
  return [c](std::vector<std::uint8_t> chunk) { return c->offer(std::move(chunk)); };
}

// True within `timeout` once the capture thread has let go of its callback.
bool released(const std::weak_ptr<ChunkCollector>& w, std::chrono::milliseconds timeout) {
  // A weak_ptr gives no signal when it expires, so this polls. The last look after the loop still
  // counts an expiry during the final sleep.
  const auto deadline = mono_now() + timeout;
  while (!w.expired() && mono_now() < deadline) sleep_for(5ms);
  return w.expired();
}

// The device sits at index 1, where the mirror test looks it up. Two channels of 16-bit samples at
// 48 kHz make 192000 bytes a second, or 192 a millisecond, the figure behind the sizes below.
const std::vector<std::string> kParecArgs = {
    "-d", "merovane_speaker.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
    "--latency-msec=20", "--client-name=Merovane", "--stream-name=Phone speaker"};
// The single and double quotes in the last argument reach pactl as they are, since no shell strips
// them.
const std::vector<std::string> kLoadSink = {
    "load-module", "module-null-sink", "sink_name=merovane_speaker", "rate=48000", "channels=2",
    "sink_properties='device.description=\"Merovane Phone Speaker\" device.icon_name=phone'"};

TEST(SpeakerCaptureSteps, PactlCallsInOrderAndRelease) {
  struct Case {
    const char* name;
    const char* get_default;
    const char* load;
    const char* parec;
    std::optional<std::string> error;
    Calls pactl;
  };
  // The default is read before our sink is loaded and takes its place; read later, the name to
  // restore would be our own.
  const Calls start = {{"get-default-sink"}, kLoadSink, {"set-default-sink", "merovane_speaker"}};
  auto with = [&](Calls tail) {
    Calls all = start;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // Release puts the old default back first and then unloads module 5, the id that load-module
  // printed. The old default is left alone if it could not be read or was our own sink, which is
  // about to go. A refused sink has no id, so neither a new default nor an unload follows.
  const Case cases[] = {
      {"restores the previous default", "echo desk", "echo 5", "exec /bin/sleep 30", {},
       with({{"set-default-sink", "desk"}, {"unload-module", "5"}})},
      {"leftover speaker was the default", "echo merovane_speaker", "echo 5", "exec /bin/sleep 30",
       {}, with({{"unload-module", "5"}})},
      {"default unreadable", "exit 1", "echo 5", "exec /bin/sleep 30", {},
       with({{"unload-module", "5"}})},
      {"parec already ended", "echo desk", "echo 5", "exit 0", {},
       with({{"set-default-sink", "desk"}, {"unload-module", "5"}})},
      {"sink refused", "echo desk", "echo 'Failure: Module initialization failed' >&2; exit 1",
       "exit 0",
       "pactl load-module module-null-sink sink_name=merovane_speaker rate=48000 channels=2 "
       "sink_properties='device.description=\"Merovane Phone Speaker\" device.icon_name=phone': "
       "Failure: Module initialization failed",
       {{"get-default-sink"}, kLoadSink}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolDir tools;
    // The script answers by its first argument; set-default-sink and unload-module match no branch
    // and succeed without output.
    tools.script("pactl", std::string("case \"$1\" in get-default-sink) ") + c.get_default +
                              ";; load-module) " + c.load + ";; esac");
    tools.script("parec", c.parec);
    ScopedEnv path_env("PATH", tools.path());
    auto chunks = std::make_shared<ChunkCollector>();
    std::weak_ptr<ChunkCollector> alive = chunks;
    {
      // The capture lives in an inner block, so its release, with the pactl calls that brings,
      // happens while PATH still leads to the scripts and before the calls are compared.
      auto capture = start_speaker_capture(false, sink_into(chunks));
      // From here on the collector is held by the capture's callback alone, so its expiry proves
      // the callback was let go.
      chunks.reset();
      if (c.error) {
        ASSERT_FALSE(capture.ok());
        EXPECT_EQ(capture.error().message(), *c.error);
        // The sink comes first: when it is refused, parec must not have been started.
        EXPECT_TRUE(tools.calls("parec").empty());
      } else {
        ASSERT_TRUE(capture.ok()) << capture.error().message();
        EXPECT_EQ((*capture)->label(), "Merovane Phone Speaker");
        // The stand-in must have run before it is killed.
        const auto deadline = mono_now() + 5s;
        while (tools.calls("parec").empty() && mono_now() < deadline) sleep_for(5ms);
        EXPECT_EQ(tools.calls("parec"), Calls{kParecArgs});
      }
    }
    EXPECT_EQ(tools.calls("pactl"), c.pactl);
    EXPECT_TRUE(released(alive, 2s));
    EXPECT_TRUE(testkit::child_pids().empty());
  }
}

TEST(SpeakerCaptureLoop, SendsWholeChunksOnly) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool stop_before;
    int accept;  // offers answered true before the session is gone; -1 always
    bool stop_in_offer;
    std::size_t chunks;
  };
  // The 100 bytes after two full chunks are dropped. A stop set inside the first offer ends the
  // loop although that offer was answered true. A refused offer is still counted, hence 1 for a
  // session that is gone.
  const Case cases[] = {
      {"stream ends mid-chunk", 2 * kSpeakerChunkBytes + 100, false, -1, false, 2},
      {"stopped before the start", 3 * kSpeakerChunkBytes, true, -1, false, 0},
      {"stopped while running", 3 * kSpeakerChunkBytes, false, -1, true, 1},
      {"session gone", 3 * kSpeakerChunkBytes, false, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    std::vector<std::uint8_t> data(c.bytes);
    // The i / 256 term keeps the pattern from repeating every 256 bytes: offset 0 holds 0, offset
    // 256 holds 1.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    // Nobody reads yet, so the data must fit in the pipe's buffer or this write blocks for good.
    // Closing the write end afterwards lets the loop meet the end of the stream.
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);

    auto stop = std::make_shared<std::atomic<bool>>(c.stop_before);
    std::vector<std::uint8_t> got;
    std::size_t chunks = 0;
    int accept = c.accept;
    // Remembers the number alone, as ownership moves into the loop; it is probed afterwards to see
    // that the descriptor was closed.
    const int fd = read_end.get();
    speaker_capture_loop(stop, std::move(read_end), [&](std::vector<std::uint8_t> chunk) {
      EXPECT_EQ(chunk.size(), kSpeakerChunkBytes);
      got.insert(got.end(), chunk.begin(), chunk.end());
      ++chunks;
      if (c.stop_in_offer) stop->store(true);
      // Starting at 0, the first offer is refused and accept drops to -1, which accepts. A loop
      // that carried on after the refusal would thus show up as 3 chunks instead of 1.
      return accept < 0 || accept-- > 0;
    });
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the pipe is closed when the loop ends";
  }
}

class SpeakerCaptureTest : public testkit::SoundServerTest {
 protected:
  // The two pitches let tone_power tell output from input; 2500 Hz is not a multiple of 1000 Hz,
  // so overtones of the one do not land on the other.
  static constexpr double kOutputHz = 1000;
  static constexpr double kInputHz = 2500;

  // Starts playing `pcm` (s16le stereo 48 kHz) into `device`.
  Child start_play(const std::vector<std::uint8_t>& pcm, const std::string& device) {
    // Returns while pacat is still running, so that a second tone can be started over the first.
    ProcessSpec spec;
    spec.search_path = server_->tools_path();
    spec.argv = {"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                 "--device=" + device};
    spec.in = ChildStdio::Pipe;
    spec.out = ChildStdio::Null;
    spec.err = ChildStdio::Null;
    auto pacat = spawn_process(spec);
    EXPECT_TRUE(pacat.ok());
    // The ASSERT macros work only in functions returning void, so a failed start is reported by
    // EXPECT and gives an empty Child.
    if (!pacat.ok()) return {};
    // The 2 s tones passed here are 384000 bytes, more than a Linux pipe holds by default (64
    // KiB), so pacat has to be reading for this write to complete.
    EXPECT_EQ(::write(pacat->stdin_pipe().get(), pcm.data(), pcm.size()), static_cast<ssize_t>(pcm.size()));
    pacat->stdin_pipe().reset();
    return std::move(*pacat);
  }

  // Plays `pcm` (s16le stereo 48 kHz) into `device`, or the default output.
  void play(const std::vector<std::uint8_t>& pcm, const std::string& device = "") {
    ProcessSpec spec;
    spec.search_path = server_->tools_path();
    spec.argv = {"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2"};
    // Without --device the server picks its default output, which is how a test proves that our
    // sink has become the default.
    if (!device.empty()) spec.argv.push_back("--device=" + device);
    spec.in = ChildStdio::Pipe;
    spec.out = ChildStdio::Null;
    spec.err = ChildStdio::Null;
    auto pacat = spawn_process(spec);
    ASSERT_TRUE(pacat.ok());
    ASSERT_EQ(::write(pacat->stdin_pipe().get(), pcm.data(), pcm.size()),
              static_cast<ssize_t>(pcm.size()));
    // Closing its input tells pacat that the sound is complete; without this it would wait for
    // more and not end.
    pacat->stdin_pipe().reset();
    auto ended = pacat->wait_for(10s);
    ASSERT_TRUE(ended.ok() && ended->has_value());
  }

  // The capture delivers what was played: an unbroken 300 ms stretch of the
  // tone comes back unchanged (the first moments of a monitor are lost).
  void expect_tone_comes_back(ChunkCollector& chunks, const std::string& device = "") {
    // An idle monitor can take seconds to deliver its first bytes.
    ASSERT_TRUE(chunks.wait([](const auto& b) { return !b.empty(); }, 5s)) << server_->log();
    const auto tone = testkit::chirp_pcm(48000, 2);  // 1 s
    play(tone, device);
    // The tone is 192000 bytes, so mid is 96000 and the search covers bytes 67200 to 124800: 57600
    // bytes, or 300 ms. The window is a whole number of 4-byte frames, and losses at either end of
    // the tone do not matter.
    const std::size_t mid = tone.size() / 2;
    constexpr std::size_t kWindow = 192 * 150;  // 150 ms either side
    auto found = [&](const std::vector<std::uint8_t>& b) {
      const auto at = testkit::find_bytes(b, tone.data() + mid - kWindow, 2 * kWindow);
      return at != std::string::npos;
    };
    EXPECT_TRUE(chunks.wait(found, 5s)) << "tone not captured";
    EXPECT_TRUE(chunks.sizes_ok());
  }
};

TEST_P(SpeakerCaptureTest, PhoneSpeakerBecomesTheDefaultOutputUntilReleased) {
  auto chunks = std::make_shared<ChunkCollector>();
  std::weak_ptr<ChunkCollector> alive = chunks;
  auto capture = start_speaker_capture(false, sink_into(chunks));
  ASSERT_TRUE(capture.ok()) << capture.error().message() << server_->log();
  EXPECT_EQ((*capture)->label(), "Merovane Phone Speaker");
  EXPECT_EQ(default_sink(), "merovane_speaker");
  EXPECT_NE(server_->pactl_text({"list", "sinks"}).find("device.description = \"Merovane Phone Speaker\""),
            std::string::npos);
  // No device is named, so the tone takes the route of any program that plays to the default
  // output.
  expect_tone_comes_back(*chunks);

  chunks.reset();
  // Release is synchronous as far as the server goes: the default and the module list are checked
  // straight afterwards, without waiting. Only the callback is given time.
  capture->reset();
  EXPECT_EQ(default_sink(), testkit::SoundServer::kTestSpeakers);
  EXPECT_TRUE(our_modules().empty());
  EXPECT_TRUE(released(alive, 2s));
}

// The privacy fault this guards against: PipeWire answers
// "@DEFAULT_MONITOR@" with the default source, so the phone would hear the
// user's microphone. A tone on the default output must arrive; a tone on
// the default input must not.
TEST_P(SpeakerCaptureTest, MirrorRecordsTheDefaultOutputNotTheMicrophone) {
  // A default input that carries sound: the monitor of a sink the test plays into.
  const std::string feed_module =
      server_->pactl_text({"load-module", "module-null-sink", "sink_name=test_feed", "rate=48000", "channels=2"});
  // Holds the id that the unload at the end needs; empty means that the load failed.
  ASSERT_FALSE(feed_module.empty()) << server_->log();
  // PipeWire takes it as the default only once its node is up.
  const auto source_deadline = mono_now() + 10s;
  do {
    (void)server_->pactl({"set-default-source", "test_feed.monitor"});
    sleep_for(20ms);
  } while (server_->pactl_text({"get-default-source"}) != "test_feed.monitor" && mono_now() < source_deadline);
  // The loop may also have ended at its deadline, so the default is asked for once more.
  ASSERT_EQ(server_->pactl_text({"get-default-source"}), "test_feed.monitor");

  auto chunks = std::make_shared<ChunkCollector>();
  std::weak_ptr<ChunkCollector> alive = chunks;
  {
    auto capture = start_speaker_capture(true, sink_into(chunks));
    ASSERT_TRUE(capture.ok()) << capture.error().message();
    EXPECT_EQ((*capture)->label(), "PC audio (mirrored)");
    ASSERT_TRUE(chunks->wait([](const auto& b) { return !b.empty(); }, 5s)) << server_->log();
    // Marks where the tones can begin; the bytes before it are left out of the measurement.
    const std::size_t before = chunks->bytes().size();
    // Each tone lasts 2 s (96000 frames), longer than the 1 s collected below, so that both can be
    // sounding meanwhile.
    auto output = start_play(testkit::sine_pcm(96000, 2, kOutputHz), testkit::SoundServer::kTestSpeakers);
    auto input = start_play(testkit::sine_pcm(96000, 2, kInputHz), "test_feed");
    // 1 s of both tones playing at once.
    ASSERT_TRUE(chunks->wait([&](const auto& b) { return b.size() >= before + 192000; }, 10s));
    const auto got = chunks->bytes();
    const std::vector<std::uint8_t> heard(got.begin() + static_cast<std::ptrdiff_t>(before), got.end());
    const double out_power = testkit::tone_power(heard, 2, kOutputHz);
    const double in_power = testkit::tone_power(heard, 2, kInputHz);
    // A ratio, since a measured power is rarely exactly zero. The floor on the next line is needed
    // as well: in near silence, tiny rounding noise could satisfy the ratio.
    EXPECT_GT(out_power, 100 * in_power) << "output " << out_power << ", input " << in_power;
    EXPECT_GT(out_power, 1e-3) << "the output's tone did not arrive";
  }
  chunks.reset();
  // Mirroring leaves the default output as it was.
  EXPECT_EQ(default_sink(), testkit::SoundServer::kTestSpeakers);
  EXPECT_TRUE(released(alive, 2s));
  (void)server_->pactl({"unload-module", feed_module});
}

TEST(SpeakerCaptureSteps, MirrorNamesTheDefaultOutputsMonitor) {
  struct Case {
    const char* get_default;
    const char* device;
  };
  // An empty answer counts like a failed one: both fall back to the server's own alias, while
  // "desk" becomes "desk.monitor".
  for (const Case& c : {Case{"echo desk", "desk.monitor"}, Case{"exit 1", "@DEFAULT_MONITOR@"},
                        Case{"echo", "@DEFAULT_MONITOR@"}}) {
    ToolDir tools;
    tools.script("pactl", c.get_default);
    tools.script("parec", "exec /bin/sleep 30");
    ScopedEnv path_env("PATH", tools.path());
    {
      auto capture = start_speaker_capture(true, [](std::vector<std::uint8_t>) { return true; });
      ASSERT_TRUE(capture.ok()) << capture.error().message();
      const auto deadline = mono_now() + 5s;
      while (tools.calls("parec").empty() && mono_now() < deadline) sleep_for(5ms);
    }
    // Nothing loaded, so nothing to give back or unload at release.
    EXPECT_EQ(tools.calls("pactl"), Calls{{"get-default-sink"}}) << c.get_default;
    ASSERT_EQ(tools.calls("parec").size(), 1u);
    EXPECT_EQ(tools.calls("parec")[0].at(1), c.device) << c.get_default;
  }
}

// PATH holds the real pactl but no parec, so the sink is really loaded and made the default before
// the start fails. The error must leave the server as it was.
TEST_P(SpeakerCaptureTest, ParecMissingUndoesTheSink) {
  ToolDir tools;
  tools.link("pactl", server_->tools_path());
  ScopedEnv path_env("PATH", tools.path());

  auto capture = start_speaker_capture(false, [](std::vector<std::uint8_t>) { return true; });
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.error().message(), "parec not found: " + errno_text(ENOENT));
  EXPECT_EQ(default_sink(), testkit::SoundServer::kTestSpeakers);
  EXPECT_TRUE(our_modules().empty());
}

// The TEST_P cases run only once they are instantiated for a parameter, here for both kinds of
// server.
MEROVANE_ON_BOTH_SERVERS(SpeakerCaptureTest);

}  // namespace
}  // namespace merovane
