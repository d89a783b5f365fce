#include "net/qr_svg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "base/process.h"
#include "net/pairing_url.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

int svg_width(const std::string& svg) {
  std::smatch m;
  if (!std::regex_search(svg, m, std::regex("<svg[^>]* width=\"([0-9]+)\""))) return -1;
  return std::stoi(m[1]);
}

TEST(QrSvg, ModuleSizeMakesThePictureAtLeast220PixelsWide) {
  struct Case {
    int modules;
    int pixels;
    int picture;
  };
  const Case cases[] = {
      {21, 8, 232},   // version 1
      {25, 7, 231},
      {33, 6, 246},
      {212, 1, 220},  // exactly 220: no rounding up
      {213, 1, 221},
      {177, 2, 370},  // version 40
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qr_module_pixels(c.modules), c.pixels) << c.modules;
    EXPECT_EQ(qr_module_pixels(c.modules) * (c.modules + 8), c.picture) << c.modules;
  }
}

// Byte-mode capacities at level M: version 3 holds 42 bytes, version 4 62,
// version 40 2331. Level L would put 43 bytes in version 3, level Q would need
// version 4 for 42, so the pair pins the level as well as the version choice.
TEST(QrSvg, SmallestVersionAtLevelMWithFourModulesOfQuietZone) {
  struct Case {
    std::size_t bytes;
    int modules;
  };
  const Case cases[] = {{1, 21}, {42, 29}, {43, 33}, {2331, 177}};
  for (const auto& c : cases) {
    const std::string svg = render_qr_svg(std::string(c.bytes, 'a'));
    const int px = qr_module_pixels(c.modules);
    EXPECT_EQ(svg_width(svg), px * (c.modules + 8)) << c.bytes;
    // The first dark run is the top row of the upper-left finder pattern:
    // seven modules, starting after the quiet zone.
    EXPECT_NE(svg.find(fmt::format("d=\"M{0} {0}h{1}v{2}h-{1}z", 4 * px, 7 * px, px)), std::string::npos) << c.bytes;
  }
}

TEST(QrSvg, PayloadNoVersionHoldsGivesNoPicture) {
  EXPECT_EQ(render_qr_svg(std::string(2332, 'a')), "");
  EXPECT_EQ(render_qr_svg(std::string(5597, '7')), "");  // numeric capacity of 40-M is 5596
  EXPECT_EQ(render_qr_svg(std::string(1 << 20, 'a')), "");
  EXPECT_NE(render_qr_svg(std::string(5596, '7')), "");
}

// Rasterised by librsvg and read back by zbar: the picture is a code that a
// scanner reads as the exact payload.
TEST(QrSvg, RenderedCodeScansBackToThePayload) {
  const auto rsvg = find_program("rsvg-convert", default_search_path());
  const auto zbar = find_program("zbarimg", default_search_path());
  if (!rsvg || !zbar) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) and zbarimg (zbar-tools) are needed";

  const std::string payloads[] = {
      build_qr_payload({0xC0A80114, 0x0A000005}, 47321, "012345", "My PC"),
      build_qr_payload({0xC0A80114}, 47322, "999999", "\xe0\xa6\x86\xe0\xa6\xae\xe0\xa6\xbe\xe0\xa6\xb0 PC"),
      // A name too long for the TXT record still makes a code.
      build_qr_payload({0xC0A80114, 0x0A000005, 0xAC140002, 0x64400101}, 1, "000000", std::string(251, 'n')),
      "HELLO 0123456789",  // alphanumeric and numeric segments
  };
  testkit::TempDir dir;
  for (const auto& payload : payloads) {
    const std::string svg_path = dir.str() + "/code.svg";
    const std::string png_path = dir.str() + "/code.png";
    const std::string svg = render_qr_svg(payload);
    ASSERT_NE(svg, "") << payload;
    EXPECT_NE(svg.find("fill=\"#0f172a\""), std::string::npos);
    std::ofstream(svg_path) << svg;

    ProcessSpec draw;
    draw.argv = {*rsvg, "-o", png_path, svg_path};
    auto drawn = run_process(draw);
    ASSERT_TRUE(drawn.ok() && drawn->status.success()) << (drawn.ok() ? drawn->err : drawn.error().message());
    ProcessSpec scan;
    scan.argv = {*zbar, "--raw", "-q", png_path};
    auto read = run_process(scan);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->out, payload + "\n") << read->err;
  }
}

}  // namespace
}  // namespace merovane
