#include "net/qr_svg.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <memory>

namespace merovane {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinPicturePixels = 220;

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrCodePtr = std::unique_ptr<QRcode, QrCodeFree>;

QrCodePtr encode(std::string_view payload) {
  // QRcode_encodeString splits the text into numeric, alphanumeric and byte
  // segments, which gives the smallest version; it stops at a NUL byte, so a
  // payload holding one is encoded as bytes throughout instead.
  if (payload.find('\0') == std::string_view::npos) {
    const std::string text(payload);
    return QrCodePtr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  }
  return QrCodePtr(QRcode_encodeData(static_cast<int>(payload.size()),
                                     reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M));
}

}  // namespace

int qr_module_pixels(int modules_per_side) {
  const int side = modules_per_side + 2 * kQuietZone;
  if (side <= 0) return 1;
  const int pixels = (kMinPicturePixels + side - 1) / side;
  return pixels < 1 ? 1 : pixels;
}

std::string render_qr_svg(std::string_view payload) {
  // 7089 digits is the most any QR version holds; longer texts cannot fit and
  // must not reach the int length of the encoder.
  if (payload.size() > 7089) return {};
  const QrCodePtr code = encode(payload);
  if (!code) return {};

  const int n = code->width;
  const int px = qr_module_pixels(n);
  const int size = px * (n + 2 * kQuietZone);
  // One horizontal bar per run of dark modules keeps the path short and its
  // edges on whole pixels, so no seams show between neighbouring modules.
  std::string path;
  for (int y = 0; y < n; ++y) {
    const unsigned char* row = code->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(n);
    for (int x = 0; x < n;) {
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int end = x;
      while (end < n && (row[end] & 1) != 0) ++end;
      fmt::format_to(std::back_inserter(path), "M{} {}h{}v{}h-{}z", (x + kQuietZone) * px, (y + kQuietZone) * px,
                     (end - x) * px, px, (end - x) * px);
      x = end;
    }
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
      "<path fill=\"#0f172a\" d=\"{1}\"/></svg>\n",
      size, path);
}

}  // namespace merovane
