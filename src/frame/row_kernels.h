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

// The same for a block of 16 rows and 32 columns (32 destination rows of
// 16): where the processor has 256-bit shuffles, which do it in the
// instructions of one 16 x 16 block. Returns false, writing nothing, where it
// has not.
bool transpose_16x32(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                     std::ptrdiff_t dst_stride);

// dst[i] = src[2 * i] for i < n (halving). src holds 2 * n bytes.
void halve_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

}  // namespace merovane
