#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace merovane {

// Byte kernels shared by the turns and the scaler, vectorised with the widest
// instructions the processor offers (checked once at run time).

// dst[i] = src[n - 1 - i] for i < n (mirror, half turn). No overlap.
void reverse_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

// Row j of the 16 x 16 block at dst receives column j of the block at src.
// Strides may be negative: that is how the reversed walks of the quarter turns
// with mirror or flip reuse the one kernel.
void transpose_16x16(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                     std::ptrdiff_t dst_stride);

// The same for a block of 16 rows and 32 columns (32 destination rows of
// 16): where the processor has 256-bit shuffles, which do it in the
// instructions of one 16 x 16 block. Returns false, writing nothing, where it
// has not.
bool transpose_16x32(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                     std::ptrdiff_t dst_stride);

// dst[i] = src[i] for i < n, written past the caches where the processor
// can (non-temporal stores): for rows of a frame far larger than the caches,
// which would otherwise be read in before each write. Call stream_fence()
// before another thread may read them. No overlap.
void stream_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
// Orders the stream_row writes made so far before every later write.
void stream_fence();
// The frame size from which streaming pays: a 2160p frame (12.4 MB) is
// written faster so and leaves the caches to the decoder, while a 1080p one
// (3.1 MB) stays in the caches for its next reader, the preview, which would
// otherwise fetch it back from memory.
constexpr std::size_t kStreamFrameBytes = 8 * 1024 * 1024;

// dst[i] = src[2 * i] for i < n (halving). src holds 2 * n bytes.
void halve_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

// dst[i] = src[map[i]] for i < n, by scalar loads. Reference for gather_row.
void gather_row_scalar(const std::uint8_t* src, const std::uint32_t* map, std::uint8_t* dst,
                       std::size_t n);

// The plan that lets gather_row move 16 bytes at a time with byte shuffles:
// for each full group of 16 destination bytes, the offsets of their sources
// from the group's first source. A group whose sources lie within 16 bytes
// (a stretch) takes one load and one shuffle, within 48 (a shrink down to a
// third, as for previews) three; a group reaching farther, or whose loads
// would pass the end of the row of `row_len` bytes, is marked to go byte by
// byte. Empty where the processor has no byte shuffle. Built once per map.
std::vector<std::uint8_t> gather_plan(const std::uint32_t* map, std::size_t n,
                                      std::size_t row_len);

// dst[i] = src[map[i]] for i < n, src being one row of the length the plan
// was made for; `plan` from gather_plan for this map, or empty.
void gather_row(const std::uint8_t* src, const std::uint32_t* map,
                const std::vector<std::uint8_t>& plan, std::uint8_t* dst, std::size_t n);

// Packed R, G, B of n pixels: luma y[i], chroma u[i / 2] and v[i / 2], by the
// BT.601 limited-range integer formulas (luma below 16 taken as black).
void yuv_row_to_rgb(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                    std::uint8_t* rgb, std::size_t n);

}  // namespace merovane
