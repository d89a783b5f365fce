#pragma once

#include <cstddef>
#include <cstdint>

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

// dst[i] = src[2 * i] for i < n (halving). src holds 2 * n bytes.
void halve_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

}  // namespace merovane
