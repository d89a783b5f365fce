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

// What one thread's previews keep from one to the next. The reduced picture,
// its RGB and the encoder's output are each hundreds of kilobytes, above the
// allocator's threshold for giving memory back: made anew, every preview
// faulted their pages in again.
struct PreviewBuffers {
  Frame reduced;
  std::vector<std::uint8_t> rgb;
  std::unique_ptr<unsigned char, TjBufferFree> jpeg;
  unsigned long jpeg_capacity = 0;
};

PreviewBuffers& preview_buffers() {
  thread_local PreviewBuffers buffers;
  return buffers;
}

std::optional<std::vector<std::uint8_t>> encode_rgb(const std::vector<std::uint8_t>& rgb,
                                                    std::size_t width, std::size_t height,
                                                    int quality) {
  if (width > INT_MAX / 3 || height > INT_MAX) return std::nullopt;
  // One compressor per thread, kept: making one per preview cost a good part
  // of a small image's encoding. A failed attempt is retried next time.
  thread_local std::unique_ptr<void, TjHandleCloser> handle;
  if (!handle) handle.reset(tjInitCompress());
  if (!handle) return std::nullopt;
  // The largest file the encoder can make of this size, so that it writes
  // into the kept buffer and never reallocates it.
  PreviewBuffers& kept = preview_buffers();
  const unsigned long need = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_444);
  // tjAlloc takes an int: a larger bound could not be allocated whole.
  if (need == static_cast<unsigned long>(-1) || need > INT_MAX) return std::nullopt;
  if (kept.jpeg_capacity < need) {
    kept.jpeg.reset(tjAlloc(static_cast<int>(need)));
    kept.jpeg_capacity = kept.jpeg ? need : 0;
    if (!kept.jpeg) return std::nullopt;
  }
  unsigned char* raw = kept.jpeg.get();
  unsigned long size = kept.jpeg_capacity;
  const int rc =
      tjCompress2(handle.get(), rgb.data(), static_cast<int>(width), 0, static_cast<int>(height),
                  TJPF_RGB, &raw, &size, TJSAMP_444, quality, TJFLAG_NOREALLOC);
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
  PreviewBuffers& kept = preview_buffers();
  const bool reduce = frame.width > max_width;
  if (reduce) {
    const std::size_t h =
        std::max<std::size_t>(round_down_even(max_width * frame.height / frame.width), 2);
    // frame_fit_bars' picture, drawn into the kept frame.
    reshape_for_overwrite(kept.reduced, max_width, h);
    if (kept.reduced.luma_size() == 0) return std::nullopt;
    fill_black(kept.reduced);
    frame_draw_fitted(frame, kept.reduced);
  }
  const Frame& picture = reduce ? kept.reduced : frame;
  const std::size_t row_bytes = 3 * picture.width;
  std::vector<std::uint8_t>& rgb = kept.rgb;
  rgb.resize(row_bytes * picture.height);
  parallel_for(picture.height, grain_for_bytes(row_bytes), [&](std::size_t y) {
    i420_row_to_rgb(picture, y, std::span(rgb).subspan(y * row_bytes, row_bytes));
  });
  return encode_rgb(rgb, picture.width, picture.height, std::clamp<int>(quality, 1, 100));
}

}  // namespace merovane
