/*
 * Turns an I420 frame into a small JPEG held in memory. A frame wider than the limit is first
 * reduced, then its rows are converted to packed RGB on the parallel loop, and the finished buffer
 * is compressed on the calling thread with that thread's own TurboJPEG handle. Each failure along
 * the way comes back as an empty optional.
 */
#include "frame/jpeg_preview.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/parallel.h"
#include "frame/fit.h"
#include "frame/row_kernels.h"

namespace merovane {

namespace {

struct TjHandleCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjBufferFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

std::optional<std::vector<std::uint8_t>> encode_rgb(const std::vector<std::uint8_t>& rgb,
                                                    std::size_t width, std::size_t height,
                                                    int quality) {
  // TurboJPEG takes its sizes as int, and a packed row is 3 * width bytes, so that product has to
  // fit as well.
  if (width > INT_MAX / 3 || height > INT_MAX) return std::nullopt;
  // One compressor per thread, kept: making one per preview cost a good part
  // of a small image's encoding. A failed attempt is retried next time.
  thread_local std::unique_ptr<void, TjHandleCloser> handle;
  if (!handle) handle.reset(tjInitCompress());
  if (!handle) return std::nullopt;
  // Starting from null with no flags set lets TurboJPEG allocate the output buffer itself, which
  // is why it must go back through tjFree.
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(handle.get(), rgb.data(), static_cast<int>(width), 0, static_cast<int>(height),
                  TJPF_RGB, &raw, &size, TJSAMP_444, quality, 0);
  // Takes ownership before rc is checked, so the early return below also frees whatever was
  // allocated.
  const std::unique_ptr<unsigned char, TjBufferFree> owned(raw);
  if (rc != 0 || raw == nullptr || size == 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(std::max<std::size_t>(65536, size));
  out.assign(raw, raw + size);
  return out;
}

}  // namespace

void i420_row_to_rgb(const Frame& frame, std::size_t y, std::span<std::uint8_t> rgb_row) {
  if (!frame_valid(frame) || y >= frame.height || rgb_row.size() != 3 * frame.width) return;
  // Chroma has half the rows, so luma rows 2k and 2k + 1 both read chroma row k.
  yuv_row_to_rgb(frame.y().data() + y * frame.width, frame.u().data() + y / 2 * frame.chroma_width(),
                 frame.v().data() + y / 2 * frame.chroma_width(), rgb_row.data(), frame.width);
}

std::optional<std::vector<std::uint8_t>> frame_to_jpeg_preview(const Frame& frame,
                                                               std::size_t max_width,
                                                               std::uint8_t quality) {
  if (!frame_valid(frame) || frame.luma_size() == 0) return std::nullopt;
  std::optional<Frame> reduced;
  if (frame.width > max_width) {
    // Keeps the aspect: 1280 x 720 at max_width 300 gives 168.75, cut to 168. The minimum of 2
    // stops a very wide picture from rounding to no rows.
    const std::size_t h =
        std::max<std::size_t>(round_down_even(max_width * frame.height / frame.width), 2);
    reduced = frame_fit_bars(frame, max_width, h);
    // A max_width of 0 or 1 rounds down to 0 and ends here.
    if (reduced->luma_size() == 0) return std::nullopt;
  }
  const Frame& picture = reduced ? *reduced : frame;
  const std::size_t row_bytes = 3 * picture.width;
  std::vector<std::uint8_t> rgb(row_bytes * picture.height);
  // Each row writes only its own slice of rgb, so the rows need no locking.
  parallel_for(picture.height, grain_for_bytes(row_bytes), [&](std::size_t y) {
    i420_row_to_rgb(picture, y, std::span(rgb).subspan(y * row_bytes, row_bytes));
  });
  return encode_rgb(rgb, picture.width, picture.height, std::clamp<int>(quality, 1, 100));
}

}  // namespace merovane
