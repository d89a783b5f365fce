#include "frame/frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "frame/row_kernels.h"

namespace merovane {

namespace {

// Whether a plane of `size` bytes holds `rows` rows of `row_bytes` at `stride`.
bool plane_covers(std::size_t size, std::size_t rows, std::size_t row_bytes, std::size_t stride) {
  if (rows == 0 || row_bytes == 0) return true;
  if (row_bytes > size) return false;
  return stride == 0 || rows - 1 <= (size - row_bytes) / stride;
}

void copy_rows(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst,
               std::size_t dst_stride, std::size_t rows, std::size_t row_bytes) {
  if (row_bytes == 0) return;
  for (std::size_t r = 0; r < rows; ++r)
    std::memcpy(dst + r * dst_stride, src + r * src_stride, row_bytes);
}

// copy_rows through streaming stores, which skip the caches.
void stream_rows(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst,
                 std::size_t dst_stride, std::size_t rows, std::size_t row_bytes) {
  for (std::size_t r = 0; r < rows; ++r)
    stream_row(src + r * src_stride, dst + r * dst_stride, row_bytes);
}

// The sizes of a new frame, rounded down to even; 0 x 0 when its byte count
// would not fit in a size_t (no picture is that large, and a wrapped count
// would make a frame whose buffer is shorter than its sizes say).
Frame frame_shell(std::size_t width, std::size_t height) {
  Frame f;
  const std::size_t w = round_down_even(width);
  const std::size_t h = round_down_even(height);
  if (h != 0 && w > std::numeric_limits<std::size_t>::max() / 3 / h) return f;
  f.width = w;
  f.height = h;
  return f;
}

}  // namespace

bool frame_valid(const Frame& f) {
  return f.width % 2 == 0 && f.height % 2 == 0 &&
         (f.height == 0 || f.width <= f.data.size() / f.height) &&
         f.data.size() == f.width * f.height / 2 * 3;
}

Frame make_frame(std::size_t width, std::size_t height) {
  Frame f = frame_shell(width, height);
  f.data.assign(f.width * f.height / 2 * 3, 0);
  return f;
}

Frame make_frame_for_overwrite(std::size_t width, std::size_t height) {
  Frame f = frame_shell(width, height);
  f.data.resize(f.width * f.height / 2 * 3);
  return f;
}

void reshape_for_overwrite(Frame& f, std::size_t width, std::size_t height) {
  const Frame shell = frame_shell(width, height);
  f.width = shell.width;
  f.height = shell.height;
  // resize() never gives capacity back, so a frame that shrinks and grows
  // again keeps its one buffer.
  f.data.resize(f.width * f.height / 2 * 3);
}

void fill_black(Frame& f) {
  std::fill_n(f.data.begin(), std::min(f.luma_size(), f.data.size()), std::uint8_t{16});
  if (f.luma_size() < f.data.size()) {
    std::fill(f.data.begin() + static_cast<std::ptrdiff_t>(f.luma_size()), f.data.end(),
              std::uint8_t{128});
  }
}

Frame black_frame(std::size_t width, std::size_t height) {
  Frame f = make_frame_for_overwrite(width, height);
  fill_black(f);
  return f;
}

Frame frame_from_planes(std::size_t width, std::size_t height, std::span<const std::uint8_t> y,
                        std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                        std::size_t y_stride, std::size_t u_stride, std::size_t v_stride) {
  Frame f;
  frame_from_planes_into(f, width, height, y, u, v, y_stride, u_stride, v_stride);
  return f;
}

void frame_from_planes_into(Frame& out, std::size_t width, std::size_t height,
                            std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                            std::span<const std::uint8_t> v, std::size_t y_stride,
                            std::size_t u_stride, std::size_t v_stride) {
  const std::size_t cw = width / 2;
  const std::size_t ch = height / 2;
  reshape_for_overwrite(out, width, height);
  if (!plane_covers(y.size(), round_down_even(height), round_down_even(width), y_stride) ||
      !plane_covers(u.size(), ch, cw, u_stride) || !plane_covers(v.size(), ch, cw, v_stride)) {
    fill_black(out);
    return;
  }
  // A large decoded picture: the decoder's reference pictures are what the
  // caches should keep, and plain stores would first read in every line of
  // a buffer that is only overwritten.
  const auto copy = out.data.size() >= kStreamFrameBytes ? stream_rows : copy_rows;
  copy(y.data(), y_stride, out.y().data(), out.width, out.height, out.width);
  copy(u.data(), u_stride, out.u().data(), cw, ch, cw);
  copy(v.data(), v_stride, out.v().data(), cw, ch, cw);
  stream_fence();
}

Frame frame_crop(const Frame& frame, std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  const std::size_t x0 = round_down_even(x);
  const std::size_t y0 = round_down_even(y);
  if (!frame_valid(frame) || x0 >= frame.width || y0 >= frame.height) {
    const auto limit = [](std::size_t asked, std::size_t have) {
      return std::max<std::size_t>(std::min(round_down_even(asked), have), 2);
    };
    return black_frame(limit(w, frame.width), limit(h, frame.height));
  }
  // x0 and width are even, so at least 2 columns remain past the origin.
  const std::size_t cw = std::max<std::size_t>(std::min(round_down_even(w), frame.width - x0), 2);
  const std::size_t ch = std::max<std::size_t>(std::min(round_down_even(h), frame.height - y0), 2);
  if (x0 == 0 && y0 == 0 && cw == frame.width && ch == frame.height) return frame;
  Frame out = make_frame_for_overwrite(cw, ch);
  copy_rows(frame.y().data() + y0 * frame.width + x0, frame.width, out.y().data(), cw, ch, cw);
  const std::size_t offset = y0 / 2 * frame.chroma_width() + x0 / 2;
  copy_rows(frame.u().data() + offset, frame.chroma_width(), out.u().data(), cw / 2, ch / 2,
            cw / 2);
  copy_rows(frame.v().data() + offset, frame.chroma_width(), out.v().data(), cw / 2, ch / 2,
            cw / 2);
  return out;
}

}  // namespace merovane
