/*
 * Checks how an arbitrary name is turned into a usable file name and how a clash with an existing
 * file is settled. The sanitizing, splitting and numbering tests are pure string checks, mostly
 * run from tables of input and expected output. The unique-name and rename tests work on real
 * files, and each makes its own temporary folder, so they share no state and can run in any order.
 * The length cases and the numbering cases belong together: a shortened name must still have room
 * for a number and a part-file suffix.
 */
#include "transfer/safe_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "file_helpers.h"
#include "testkit/temp_dir.h"

namespace merovane {
namespace {

using testing_transfer::slurp;
using testkit::TempDir;
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the content is on disk when this
// returns. An existing file is truncated.
void touch(const fs::path& p, std::string_view content = "x") {
  std::ofstream(p) << content;
}


struct ComponentCase {
  std::string in;
  std::string out;
};

TEST(SanitizeComponent, CleansCharactersTrailersAndReservedNames) {
  // Reserved names match in either case and up to the first dot, and only with the digits 1 to 9,
  // so COM10 and LPT0 stay. Trailing dots and spaces are removed, but a trailing tab becomes an
  // underscore. A name with nothing left becomes "_".
  const ComponentCase cases[] = {
      {"con.txt", "_con.txt"},
      {"Aux", "_Aux"},
      {"com1.tar.gz", "_com1.tar.gz"},
      {"LPT9", "_LPT9"},
      {"COM10", "COM10"},
      {"LPT0", "LPT0"},
      {"console", "console"},
      {"nul. ", "_nul"},
      {"a?b", "a_b"},
      {"name...", "name"},
      {"...", "_"},
      {" ", "_"},
      {"", "_"},
      {"tab\there", "tab_here"},
      {"<>:\"/\\|?*", "_________"},
      {"del\x7f", "del_"},
      {"next\xc2\x85line", "next_line"},           // U+0085
      {"c1\xc2\x9f", "c1_"},                        // U+009F
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},             // U+00A0 stays, trailing too
      {"\xe0\xa6\xac\xe0\xa6\xbe\xe0\xa6\x82\xe0\xa6\xb2\xe0\xa6\xbe", "\xe0\xa6\xac\xe0\xa6\xbe\xe0\xa6\x82\xe0\xa6\xb2\xe0\xa6\xbe"},
      {"\xf0\x9f\x98\x80.png", "\xf0\x9f\x98\x80.png"},
      {"trail\t", "trail_"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_component(c.in), c.out) << c.in;
}

// Long names are cut to leave room for " (n)" and the part-file suffix:
// at a character boundary, keeping a short extension.
TEST(SanitizeComponent, ShortensLongNamesKeepingTheirExtension) {
  const std::string e = "\xc3\xa9";  // 2 bytes
  const auto times = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The limit counts bytes and includes the extension and any added underscore: 221 + 4 = 225 for
  // ".pdf", and 5 + 216 + 4 = 225 for "_con.". With two-byte characters the result may fall one
  // short: 110 * 2 + 4 = 224.
  const ComponentCase cases[] = {
      {std::string(225, 'a'), std::string(225, 'a')},
      {std::string(226, 'a'), std::string(225, 'a')},
      {std::string(246, 'a') + ".pdf", std::string(221, 'a') + ".pdf"},
      {times(e, 148) + ".jpg", times(e, 110) + ".jpg"},                  // 221 bytes would split an é
      {times(e, 150), times(e, 112)},                                    // no extension
      {std::string(250, 'a') + ".abcdefghijklmno", std::string(209, 'a') + ".abcdefghijklmno"},
      {std::string(250, 'a') + ".abcdefghijklmnop", std::string(225, 'a')},  // 17 bytes: too long to keep
      {"." + std::string(300, 'a'), "." + std::string(224, 'a')},      // a leading dot is no extension
      {std::string(224, 'a') + " .b" + std::string(30, 'c'), std::string(224, 'a')},  // cut ends in a space
      {"con." + std::string(300, 'x') + ".txt", "_con." + std::string(216, 'x') + ".txt"},
      {std::string(260, 'a') + "?.txt", std::string(221, 'a') + ".txt"},
  };
  for (const auto& c : cases) {
    const std::string got = sanitize_component(c.in);
    EXPECT_EQ(got, c.out) << c.in.size() << " bytes: " << c.in;
    EXPECT_LE(got.size(), kComponentMax);
  }
}

TEST(NumberedPath, StaysWithinTheNameLimit) {
  const std::string fits(kComponentMax, 'a');
  // The number takes 16 bytes and the suffix, treated as the extension, 14; the stem gets what
  // remains.
  EXPECT_EQ(numbered_path("/r/" + fits + ".merovane-part", 1234567890123),
            "/r/" + std::string(kNameMax - 16 - 14, 'a') + " (1234567890123).merovane-part");
  // A numbered name whose part file is numbered as well.
  const std::uint64_t ms = 1234567890123;
  const std::string once = numbered_path("/r/" + fits + ".pdf", ms);
  EXPECT_EQ(once, "/r/" + fits + " (1234567890123).pdf");
  // The name already has 225 + 16 + 4 = 245 bytes. Suffix and second number would make 275, so the
  // stem is cut while both endings survive.
  const std::string twice = numbered_path(once + ".merovane-part", ms);
  // The 3 subtracted is the length of "/r/", as the limit applies to the file name alone.
  EXPECT_EQ(twice.size() - 3, kNameMax);
  EXPECT_TRUE(twice.ends_with(" (1234567890123).merovane-part")) << twice;
  const std::string e = "\xc3\xa9";
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += e;
  const std::string cut = numbered_path("/r/" + wide + ".x", 1234567890123);
  // Not an exact match, because cutting before a whole two-byte character can leave a byte unused.
  EXPECT_LE(cut.size() - 3, kNameMax);
  EXPECT_TRUE(cut.ends_with(e + " (1234567890123).x")) << cut;
}

TEST(SanitizeNameChars, KeepsTheNumberOfCharacters) {
  // U+0080 is two bytes but gives one underscore. Trailing dots stay here, unlike in
  // sanitize_component.
  EXPECT_EQ(sanitize_name_chars("a\x01z\xc2\x80\xc3\xa9"), "a_z_\xc3\xa9");
  EXPECT_EQ(sanitize_name_chars("..."), "...");
}

struct SplitCase {
  std::string in;
  std::vector<std::string> out;
};

TEST(SplitSafeParts, DropsEmptyDotAndParentPieces) {
  // A ".." piece is dropped, not resolved, so "y" survives in the second case. "... " is no parent
  // piece; it is sanitized to "_".
  const SplitCase cases[] = {
      {"a/b\\c", {"a", "b", "c"}},
      {"/x//y/./../z", {"x", "y", "z"}},
      {"../../etc/passwd", {"etc", "passwd"}},
      {"C:\\Windows\\system32", {"C_", "Windows", "system32"}},
      {"", {}},
      {"..", {}},
      {".", {}},
      {"/./../\\", {}},
      {"a/... /b", {"a", "_", "b"}},
      {"dir/con", {"dir", "_con"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_safe_parts(c.in), c.out) << c.in;
}

TEST(UniquePath, NumbersTakenNamesBeforeTheExtension) {
  TempDir dir;
  const auto p = [&](std::string_view name) { return (dir.path() / name).string(); };
  EXPECT_EQ(unique_path(p("free.txt")), p("free.txt"));
  touch(p("report.pdf"));
  // Numbering starts at 2, and each touch takes the previous answer so that the next call has to
  // move on.
  EXPECT_EQ(unique_path(p("report.pdf")), p("report (2).pdf"));
  touch(p("report (2).pdf"));
  EXPECT_EQ(unique_path(p("report.pdf")), p("report (3).pdf"));
  touch(p(".profile"));
  EXPECT_EQ(unique_path(p(".profile")), p(".profile (2)"));
  touch(p("README"));
  EXPECT_EQ(unique_path(p("README")), p("README (2)"));
  touch(p("archive.tar.gz"));
  // Only the last extension is kept behind the number.
  EXPECT_EQ(unique_path(p("archive.tar.gz")), p("archive.tar (2).gz"));
  // Relies on the working folder having no entry called "plain".
  EXPECT_EQ(unique_path("plain"), "plain");  // no folder: relative to the working folder
}

TEST(UniquePath, FallsBackToTheClockWhenEveryNumberIsTaken) {
  TempDir dir;
  touch(dir.path() / "a.txt");
  // Together with a.txt this takes the plain name and each number up to 9999.
  for (int n = 2; n <= 9999; ++n) touch(dir.path() / ("a (" + std::to_string(n) + ").txt"));
  const std::uint64_t before = now_ms();
  const std::string got = unique_path((dir.path() / "a.txt").string());
  const std::uint64_t after = now_ms();
  const std::string prefix = (dir.path() / "a (").string();
  // Must hold before the substr and stoull below, which would throw on a shorter or non-numeric
  // rest.
  ASSERT_TRUE(got.starts_with(prefix)) << got;
  // Parsing stops at the closing bracket, so ").txt" does not matter.
  const std::uint64_t stamp = std::stoull(got.substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(got.ends_with(").txt"));
}

TEST(RenameNoReplace, NeverReplacesAFileThatAppearedAfterTheNameWasChosen) {
  TempDir dir;
  const std::string part = (dir.path() / "photo.jpg.merovane-part").string();
  const std::string chosen = unique_path((dir.path() / "photo.jpg").string());
  touch(part, "received");
  touch(chosen, "user's own");  // appears while the transfer runs
  auto got = rename_no_replace(part, chosen);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The result carries the path really used, which can differ from the one asked for.
  EXPECT_EQ(*got, (dir.path() / "photo (2).jpg").string());
  EXPECT_EQ(slurp(chosen), "user's own");
  EXPECT_EQ(slurp(*got), "received");
  EXPECT_FALSE(fs::exists(part));
}

TEST(RenameNoReplace, TreatsADanglingLinkAsTaken) {
  TempDir dir;
  const std::string part = (dir.path() / "x.merovane-part").string();
  touch(part, "data");
  // The target does not exist, so a check that follows links would report the name "x" as free.
  fs::create_symlink(dir.path() / "nowhere" / "target", dir.path() / "x");
  auto got = rename_no_replace(part, (dir.path() / "x").string());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (dir.path() / "x (2)").string());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "x"));
  // Nothing was created through the link either.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(RenameNoReplace, ReportsAMissingSource) {
  TempDir dir;
  // The destination is free, so the missing source is what makes the call fail.
  auto got = rename_no_replace((dir.path() / "gone").string(), (dir.path() / "x").string());
  EXPECT_FALSE(got.ok());
}

}  // namespace
}  // namespace merovane
