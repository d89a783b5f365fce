#include "video/h264_decoder.h"

#include <wels/codec_api.h>
#include <wels/codec_app_def.h>
#include <wels/codec_def.h>

#include <climits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace merovane {

// The option numbers this code was written and measured against: a header
// that renumbers them must not build silently.
static_assert(DECODER_OPTION_ERROR_CON_IDC == 8);
static_assert(DECODER_OPTION_TRACE_LEVEL == 9);
static_assert(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER == 18);
static_assert(DECODER_OPTION_NUM_OF_THREADS == 19);
static_assert(WELS_LOG_QUIET == 0);
static_assert(ERROR_CON_DISABLE == 0);
static_assert(VIDEO_BITSTREAM_AVC == 0);

namespace {

Error call_failed(const char* call, long code) {
  return Error(fmt::format("{} failed (0x{:x})", call, static_cast<unsigned long>(code)));
}

Result<void> set_int_option(ISVCDecoder* d, DECODER_OPTION option, const char* what, int value) {
  const long rc = d->SetOption(option, &value);
  if (rc != 0) return Error(fmt::format("SetOption {} failed ({})", what, rc));
  return ok_result();
}

void release(ISVCDecoder* d) {
  d->Uninitialize();
  WelsDestroyDecoder(d);
}

// The picture of a filled buffer, with each plane's span ending at its last
// sample: the decoder pads its rows, so a span of whole strides could reach
// past the last row's allocation.
std::optional<DecodedPicture> picture_of(const SBufferInfo& info, unsigned char* const planes[3]) {
  if (info.iBufferStatus != 1) return std::nullopt;
  const SSysMEMBuffer& sb = info.UsrData.sSystemBuffer;
  if (sb.iWidth <= 0 || sb.iHeight <= 0 || sb.iStride[0] < sb.iWidth || sb.iStride[1] <= 0 ||
      planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr)
    return std::nullopt;
  DecodedPicture p;
  p.width = static_cast<std::size_t>(sb.iWidth);
  p.height = static_cast<std::size_t>(sb.iHeight);
  p.y_stride = static_cast<std::size_t>(sb.iStride[0]);
  p.uv_stride = static_cast<std::size_t>(sb.iStride[1]);
  const std::size_t cw = (p.width + 1) / 2;
  const std::size_t ch = (p.height + 1) / 2;
  p.y = {planes[0], p.y_stride * (p.height - 1) + p.width};
  p.u = {planes[1], p.uv_stride * (ch - 1) + cw};
  p.v = {planes[2], p.uv_stride * (ch - 1) + cw};
  return p;
}

}  // namespace

Result<H264Decoder> H264Decoder::create() {
  ISVCDecoder* d = nullptr;
  if (const long rc = WelsCreateDecoder(&d); rc != 0 || d == nullptr) {
    return call_failed("WelsCreateDecoder", rc);
  }
  // All zero: no reconstruction file, CPU load 0, layer 0, no concealment,
  // full decoding, AVC bit stream.
  SDecodingParam param{};
  if (const long rc = d->Initialize(&param); rc != 0) {
    WelsDestroyDecoder(d);
    return call_failed("Initialize", rc);
  }
  // Order matters: concealment can only be set after Initialize, and the
  // thread count stays 0 (its default), since other counts deadlock on
  // parameter sets sent alone and changing it here crashes the next decode.
  for (auto [option, what] : {std::pair{DECODER_OPTION_TRACE_LEVEL, "trace level"},
                              std::pair{DECODER_OPTION_NUM_OF_THREADS, "thread count"},
                              std::pair{DECODER_OPTION_ERROR_CON_IDC, "error concealment"}}) {
    auto r = set_int_option(d, option, what, 0);
    if (!r.ok()) {
      release(d);
      return std::move(r).take_error();
    }
  }
  return H264Decoder(d);
}

H264Decoder::H264Decoder(H264Decoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)) {}

H264Decoder& H264Decoder::operator=(H264Decoder&& other) noexcept {
  if (this != &other) {
    destroy();
    decoder_ = std::exchange(other.decoder_, nullptr);
  }
  return *this;
}

H264Decoder::~H264Decoder() { destroy(); }

void H264Decoder::destroy() {
  if (decoder_ != nullptr) release(std::exchange(decoder_, nullptr));
}

Result<std::optional<DecodedPicture>> H264Decoder::decode(std::span<const std::uint8_t> unit) {
  if (decoder_ == nullptr) return Error("no decoder");
  if (unit.size() > static_cast<std::size_t>(INT_MAX)) return Error("unit too large");
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state = decoder_->DecodeFrameNoDelay(
      unit.data(), static_cast<int>(unit.size()), planes, &info);
  if (state != dsErrorFree) return call_failed("DecodeFrameNoDelay", state);
  if (auto p = picture_of(info, planes)) return std::optional<DecodedPicture>(*p);

  // Streams above the baseline profile hold a finished picture back for
  // reordering; without B-frames it is already the next one to show.
  int waiting = 0;
  if (const long rc = decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &waiting);
      rc != 0)
    return call_failed("GetOption frames remaining", rc);
  if (waiting <= 0) return std::optional<DecodedPicture>();
  unsigned char* flushed[3] = {nullptr, nullptr, nullptr};
  SBufferInfo flush_info{};
  if (const DECODING_STATE fs = decoder_->FlushFrame(flushed, &flush_info); fs != dsErrorFree)
    return call_failed("FlushFrame", fs);
  if (auto p = picture_of(flush_info, flushed)) return std::optional<DecodedPicture>(*p);
  return Error(fmt::format("{} frames waiting but none flushed", waiting));
}

}  // namespace merovane
