// Per-frame cost of the video path at phone resolutions, in one run:
// - DecodeCall: the OpenH264 call alone (x264 baseline stream, one thread),
//   the anchor: it sets the frame-rate ceiling and is not ours to speed up;
// - Pipeline: everything else a frame goes through, from the decoder's padded
//   planes (a real decoded picture) to the camera write: the copy into a packed Frame, the slot
//   hand-off and one output turn (turn, fit, counters, preview when due on a
//   60 fps clock), writing to a camera that only takes the frame.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>

#include "testkit/h264_stream.h"
#include "testkit/temp_dir.h"
#include "video/frame_slot.h"
#include "video/h264_decoder.h"
#include "video/video_output.h"

namespace merovane {
namespace {

struct Stream {
  testkit::SplitStream split;
};

const Stream* stream(std::size_t w, std::size_t h) {
  static testkit::TempDir dir;
  static std::map<std::size_t, std::unique_ptr<Stream>> made;
  auto& s = made[w];
  if (s) return s.get();
  const auto path = dir.path() / ("bench-" + std::to_string(w) + ".h264");
  if (!testkit::encode_test_stream(path, w, h, 60, "baseline", 30)) return nullptr;
  auto bytes = testkit::read_bytes(path);
  if (!bytes) return nullptr;
  s = std::make_unique<Stream>(Stream{testkit::split_annexb(*bytes)});
  return s.get();
}

void DecodeCall(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0));
  const auto h = static_cast<std::size_t>(state.range(1));
  const Stream* s = stream(w, h);
  if (s == nullptr) {
    state.SkipWithError("FFmpeg with libx264 is needed to make the stream");
    return;
  }
  auto dec = H264Decoder::create();
  (void)dec->decode(s->split.config);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == s->split.units.size()) {
      state.PauseTiming();
      dec = H264Decoder::create();
      (void)dec->decode(s->split.config);
      i = 0;
      state.ResumeTiming();
    }
    auto r = dec->decode(s->split.units[i++].bytes);
    benchmark::DoNotOptimize(r);
  }
}

class NullCamera : public VirtualCamera {
 public:
  explicit NullCamera(VcamDims size) : size_(size) {}
  VcamDims size() const override { return size_; }
  Result<void> write_frame(const Frame& frame) override {
    benchmark::DoNotOptimize(frame.data.data());
    return ok_result();
  }
  bool reopen_on_resize() const override { return true; }
  std::string name() const override { return "null"; }

 private:
  VcamDims size_;
};

// Arguments: width, height, phone rotation, previews on.
void Pipeline(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0));
  const auto h = static_cast<std::size_t>(state.range(1));
  const Stream* s = stream(w, h);
  if (s == nullptr) {
    state.SkipWithError("FFmpeg with libx264 is needed to make the stream");
    return;
  }
  // A real picture in the decoder's own padded buffers, which stay valid
  // until its next call.
  auto dec = H264Decoder::create();
  (void)dec->decode(s->split.config);
  auto decoded = dec->decode(s->split.units[0].bytes);
  if (!decoded.ok() || !decoded.value()) {
    state.SkipWithError("the first frame did not decode");
    return;
  }
  const DecodedPicture pic = *decoded.value();

  auto video = std::make_shared<VideoShared>();
  video->vcam_size = VcamSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  video->phone_rotation = static_cast<std::uint32_t>(state.range(2));
  video->preview_enabled = state.range(3) != 0;
  auto slot = std::make_shared<FrameSlot>();
  auto [ctl_tx, ctl_rx] = make_channel<OutputControl>(0);
  auto now = std::make_shared<MonoTime>(MonoTime{} + std::chrono::hours(1));
  std::size_t previews = 0;
  VideoOutput out(
      VideoOutputParts{video, slot, std::move(ctl_rx), [&](const std::string&) { ++previews; }, {},
                       [](std::uint32_t cw, std::uint32_t ch, std::uint32_t) -> Result<std::unique_ptr<VirtualCamera>> {
                         return std::unique_ptr<VirtualCamera>(std::make_unique<NullCamera>(VcamDims{cw, ch}));
                       }},
      [now] { return *now; }, std::chrono::nanoseconds(0));

  for (auto _ : state) {
    Frame f = frame_from_planes(pic.width, pic.height, pic.y, pic.u, pic.v, pic.y_stride,
                                pic.uv_stride, pic.uv_stride);
    slot->put(std::move(f));
    out.turn();
    *now += std::chrono::microseconds(16667);
  }
  state.counters["previews"] = benchmark::Counter(static_cast<double>(previews));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(video->frames.load()));
}

BENCHMARK(DecodeCall)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(Pipeline)
    ->ArgNames({"w", "h", "phone_rot", "preview"})
    ->Args({1280, 720, 0, 0})
    ->Args({1280, 720, 0, 1})
    ->Args({1280, 720, 90, 1})
    ->Args({1920, 1080, 0, 0})
    ->Args({1920, 1080, 0, 1})
    ->Args({1920, 1080, 90, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace merovane

BENCHMARK_MAIN();
