#pragma once

#include <cstddef>
#include <cstdint>

namespace merovane {

// Byte-row kernels shared by the turns and the scaler, vectorised with the
// widest instructions the processor offers (checked once at run time).

// dst[i] = src[n - 1 - i] for i < n (mirror, half turn). No overlap.
void reverse_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

// dst[i] = src[2 * i] for i < n (halving). src holds 2 * n bytes.
void halve_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

}  // namespace merovane
