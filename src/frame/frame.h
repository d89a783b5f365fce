#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace merovane {

// std::allocator, except that elements added without a value (resize(n),
// vector(n)) are left uninitialised. Operations that write every byte of a new
// frame use that to skip zero-filling it first: for the memory-bound turns a
// third of the time went into the fill.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}  // NOLINT: rebinding
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A frame's bytes. vector(n) and resize(n) leave new bytes uninitialised;
// vector(n, 0) and assign(n, 0) zero them.
using FrameBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// One I420 picture: the Y plane (width x height), then U and V
// (width/2 x height/2 each), rows and planes back to back with no gaps.
// Width and height are always even; data holds exactly width*height*3/2 bytes.
// Samples are limited range: black is Y 16, U 128, V 128.
// A plain value: moved between threads, never shared.
struct Frame {
  FrameBytes data;
  std::size_t width = 0;
  std::size_t height = 0;

  std::size_t luma_size() const { return width * height; }
  std::size_t chroma_width() const { return width / 2; }
  std::size_t chroma_height() const { return height / 2; }
  std::size_t chroma_size() const { return chroma_width() * chroma_height(); }

  std::span<const std::uint8_t> y() const { return {data.data(), luma_size()}; }
  std::span<const std::uint8_t> u() const { return {data.data() + luma_size(), chroma_size()}; }
  std::span<const std::uint8_t> v() const {
    return {data.data() + luma_size() + chroma_size(), chroma_size()};
  }
  std::span<std::uint8_t> y() { return {data.data(), luma_size()}; }
  std::span<std::uint8_t> u() { return {data.data() + luma_size(), chroma_size()}; }
  std::span<std::uint8_t> v() { return {data.data() + luma_size() + chroma_size(), chroma_size()}; }
};

// A rectangle of a picture in luma samples.
struct FrameRect {
  std::size_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const FrameRect&, const FrameRect&) = default;
};

constexpr std::size_t round_down_even(std::size_t n) { return n & ~std::size_t{1}; }

// Whether `f` keeps the Frame invariants (even sizes, exact buffer length).
// Every operation treats a frame that does not as a picture it cannot read.
bool frame_valid(const Frame& f);

// A zero-filled frame of width x height rounded down to even (0 x 0 when the
// byte count would overflow).
Frame make_frame(std::size_t width, std::size_t height);
// As make_frame, but the bytes are left uninitialised: only for callers that
// write every byte before the frame is seen.
Frame make_frame_for_overwrite(std::size_t width, std::size_t height);
// A black frame (Y 16, U and V 128) of width x height rounded down to even.
Frame black_frame(std::size_t width, std::size_t height);
// Makes every sample of `f` black, keeping its sizes and buffer.
void fill_black(Frame& f);
// Gives `f` the sizes of make_frame_for_overwrite(width, height), keeping its
// buffer where it is large enough: a stage that refills the same frame turn
// after turn then allocates nothing once the sizes settle. The bytes are left
// as they were, so only for callers that write every byte.
void reshape_for_overwrite(Frame& f, std::size_t width, std::size_t height);

// Copies a decoded picture with row strides into a frame of width x height
// rounded down to even; an odd last column or row is dropped. A plane too
// short for the rows it must supply gives a black frame of that size.
Frame frame_from_planes(std::size_t width, std::size_t height, std::span<const std::uint8_t> y,
                        std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                        std::size_t y_stride, std::size_t u_stride, std::size_t v_stride);
// The same picture written into `out`, which is reshaped as
// reshape_for_overwrite does it and keeps its buffer when that is large
// enough.
void frame_from_planes_into(Frame& out, std::size_t width, std::size_t height,
                            std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                            std::span<const std::uint8_t> v, std::size_t y_stride,
                            std::size_t u_stride, std::size_t v_stride);

// The w x h part at (x, y): origin and size rounded down to even, size cut to
// what remains of the frame and at least 2 x 2. The whole frame gives an exact
// copy. An origin at or past the right or bottom edge (nothing to crop), or an
// invalid frame, gives a black frame of the asked size rounded and limited the
// same way (at least 2, at most the frame's size).
Frame frame_crop(const Frame& frame, std::size_t x, std::size_t y, std::size_t w, std::size_t h);

}  // namespace merovane
