#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"

class ISVCDecoder;

namespace merovane {

// One decoded I420 picture inside the decoder's own buffers: valid until the
// decoder's next call. U and V share one stride.
struct DecodedPicture {
  std::size_t width = 0;
  std::size_t height = 0;
  std::span<const std::uint8_t> y;
  std::span<const std::uint8_t> u;
  std::span<const std::uint8_t> v;
  std::size_t y_stride = 0;
  std::size_t uv_stride = 0;
};

// An OpenH264 decoder for an Annex-B stream without B-frames, set up to give
// every picture from the call that completes it (no one-frame delay), quiet,
// single-threaded and without error concealment. Move-only; dropping it
// uninitialises and destroys the instance. Used by one thread at a time.
class H264Decoder {
 public:
  // A ready decoder, or the failing OpenH264 call (the half-made instance is
  // destroyed).
  static Result<H264Decoder> create();

  H264Decoder(H264Decoder&& other) noexcept;
  H264Decoder& operator=(H264Decoder&& other) noexcept;
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;
  ~H264Decoder();

  // Decodes one unit (parameter sets, or one access unit). A picture when one
  // came out, none when the unit completed none; an error when a call
  // reported one or frames said to be waiting could not be flushed. After an
  // error the decoder should be replaced: its reference pictures are suspect.
  Result<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> unit);

 private:
  explicit H264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}
  void destroy();

  ISVCDecoder* decoder_ = nullptr;
};

}  // namespace merovane
