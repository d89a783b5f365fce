#pragma once

#include <string>
#include <string_view>

namespace merovane {

// The pairing QR code as a standalone SVG document: the payload's bytes at
// error-correction level M in the smallest QR version (never Micro QR) that
// holds them, dark modules "#0f172a" on "#ffffff", a quiet zone of 4 modules
// on every side, square modules of qr_module_pixels(side) pixels.
// Empty when no QR version can hold the payload (the caller still shows the
// URL itself). Pure and thread-safe.
std::string render_qr_svg(std::string_view payload);

// Pixels per module for a code of `modules_per_side`: the smallest whole
// number that makes the picture, quiet zone included, at least 220 pixels
// wide; at least 1.
int qr_module_pixels(int modules_per_side);

}  // namespace merovane
