#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/fonts.h"
#include "shell/rendering.h"

// fontconfig 2.14 loses memory for each named instance of a variable font it
// reads (the shipped Latin and monospace fonts are variable): the library's
// loss, once per font file, which the leak checker is told to let pass. The
// library is built without frame pointers, so its name is all a quick stack
// walk shows.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// Pango matches fonts on a worker thread of its own and hands the results
// over through GLib, whose synchronisation the thread sanitizer does not see:
// races between those libraries only, never through code of ours.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libpangoft2-1.0.so\nrace:libcairo.so\nrace:libglib-2.0.so\n";
}

namespace merovane::shell {
std::span<const Asset> test_page_assets();
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file of a folder is in the table with exactly its bytes, and
// nothing else is.
void expect_embeds(std::span<const Asset> table, const fs::path& dir) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + fs::relative(entry.path(), dir).generic_string();
    const Asset* asset = find_asset(table, path);
    ASSERT_NE(asset, nullptr) << path;
    const std::string want = read_bytes(entry.path());
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()) == want)
        << path << ": " << asset->bytes.size() << " bytes embedded, " << want.size() << " on disk";
  }
  EXPECT_EQ(table.size(), files);
}

TEST(Assets, EveryFileIsEmbeddedByteForByte) {
  // The fixture holds every byte value and an empty file.
  expect_embeds(test_page_assets(), fs::path(MEROVANE_SOURCE_DIR) / "tests/shell/page");
}

TEST(Assets, FrontEndIsEmbeddedByteForByte) {
  const fs::path ui = fs::path(MEROVANE_SOURCE_DIR) / "ui";
  if (!fs::is_directory(ui)) GTEST_SKIP() << "no ui/ folder in this tree";
  expect_embeds(ui_assets(), ui);
  EXPECT_NE(find_asset(ui_assets(), "/index.html"), nullptr);
}

TEST(Assets, LookupAndContentTypes) {
  const auto table = test_page_assets();
  struct Case {
    const char* path;
    const char* mime;  // null: not found
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/", "text/html; charset=utf-8"},
      {"", "text/html; charset=utf-8"},
      {"/page.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/bytes.bin", "application/octet-stream"},
      {"/empty.txt", "text/plain; charset=utf-8"},
      {"/missing.js", nullptr},
      {"index.html", nullptr},
      {"/../index.html", nullptr},
  };
  for (const auto& c : cases) {
    const Asset* asset = find_asset(table, c.path);
    if (c.mime == nullptr) {
      EXPECT_EQ(asset, nullptr) << c.path;
    } else {
      ASSERT_NE(asset, nullptr) << c.path;
      EXPECT_EQ(asset->mime, c.mime) << c.path;
    }
  }
}

// The glyphs Pango cannot find for `text` in the family GTK would ask for,
// with fontconfig's current configuration.
int missing_glyphs(const char* family, const char* text) {
  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), FcConfigGetCurrent());
  PangoContext* context = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_from_string(family);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text, -1);
  const int missing = pango_layout_get_unknown_glyphs_count(layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
  // Lets go of the fonts and the configuration, which the map keeps cached.
  pango_fc_font_map_shutdown(PANGO_FC_FONT_MAP(map));
  g_object_unref(map);
  return missing;
}

// A configuration without a single font of its own stands for a system
// without a Bengali font; the text is what the language choice lists. The
// last one stays current: nothing else in this process asks fontconfig.
TEST(Fonts, ShippedFontsGiveGtkTextItsBengaliGlyphs) {
  std::vector<Asset> latin_only;
  for (const Asset& a : ui_assets()) {
    if (a.path.starts_with("/fonts/plus-jakarta-sans") && a.path.ends_with(".woff2")) latin_only.push_back(a);
  }
  ASSERT_FALSE(latin_only.empty()) << "the Latin font is not among the front end's assets";
  constexpr const char* kText = "English \u09AC\u09BE\u0982\u09B2\u09BE";
  struct Case {
    std::span<const Asset> fonts;
    std::size_t registered;
    bool bengali_found;
  };
  const Case cases[] = {{latin_only, latin_only.size(), false}, {ui_assets(), 7, true}};
  for (const Case& c : cases) {
    FcConfig* bare = FcConfigCreate();
    ASSERT_TRUE(FcConfigSetCurrent(bare));
    EXPECT_EQ(register_asset_fonts(c.fonts), c.registered);
    EXPECT_EQ(missing_glyphs("Sans 12", kText) == 0, c.bengali_found) << c.registered << " fonts";
    FcConfigDestroy(bare);
  }
  EXPECT_EQ(register_asset_fonts(test_page_assets()), 0u) << "the test pages ship no fonts";
}

TEST(Bridge, CommandMessages) {
  struct Case {
    const char* text;
    const char* name;   // null: refused
    const char* args;   // JSON text of the arguments handed on
  };
  const Case cases[] = {
      {R"({"cmd":"get_state","args":{"b":1,"a":2}})", "get_state", R"({"a":2,"b":1})"},
      {R"({"cmd":"get_state"})", "get_state", "{}"},
      {R"({"cmd":"get_state","args":null})", "get_state", "{}"},
      {R"({"cmd":"get_state","args":[1]})", nullptr, nullptr},
      {R"({"cmd":7})", nullptr, nullptr},
      {R"({"args":{}})", nullptr, nullptr},
      {R"(["get_state"])", nullptr, nullptr},
      {"get_state", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto message = parse_command_message(c.text);
    if (c.name == nullptr) {
      EXPECT_FALSE(message) << c.text;
      continue;
    }
    ASSERT_TRUE(message) << c.text << ": " << message.error().message();
    EXPECT_EQ(message->name, c.name);
    EXPECT_EQ(json::to_string(message->args), c.args) << c.text;
  }
}

TEST(Bridge, OnlyThePagesOwnOriginIsNavigable) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  const Case cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost/", true},
      {"app://localhost", false},
      {"app://localhost.example/index.html", false},
      {"app://other/index.html", false},
      {"file:///home/user/photo.jpg", false},
      {"https://localhost/", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.allowed) << c.uri;
}

TEST(Events, NamesAndPayloads) {
  SessionInfo info;
  info.device_name = "Pixel";
  struct Case {
    PageEvent event;
    const char* name;
    std::string json;
  };
  json::Value status = json::Value::object();
  status.set("battery", 80);
  json::Value transfer = json::Value::record();
  transfer.set("kind", "item");
  transfer.set("id", 3);
  const Case cases[] = {
      {page_event(ui_event::Session{info}), "session", json::to_string(to_json(info))},
      {page_event(ui_event::Session{}), "session", "null"},
      {page_event(ui_event::PhoneStatus{status}), "phone_status", R"({"battery":80})"},
      {page_event(ui_event::Toast{"say \"hi\"\n"}), "toast", R"("say \"hi\"\n")"},
      {page_event(ui_event::SettingsChanged{}), "settings_changed", "null"},
      // A record keeps its field order.
      {page_event(ui_event::Transfer{transfer}), "transfer", R"({"kind":"item","id":3})"},
      {vcam_changed_event(1280, 720), "vcam_changed", "[1280,720]"},
      {preview_event("data:image/jpeg;base64,/9j/"), "preview", R"("data:image/jpeg;base64,/9j/")"},
      {files_dropped_event({"file:///tmp/a%20b.txt", "https://example.com/x", "file:///tmp/c"}),
       "files_dropped", R"(["/tmp/a b.txt","/tmp/c"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.name, c.name);
    EXPECT_EQ(c.event.json, c.json) << c.name;
  }
}

TEST(Events, ScriptCarriesThePayloadAsText) {
  const PageEvent event{"toast", json::quote("a \"quoted\" </script>\n\u2028 line")};
  const std::string script = event_script(event);
  const std::string prefix = "window.__merovaneEvent&&window.__merovaneEvent(\"toast\",";
  ASSERT_EQ(script.substr(0, prefix.size()), prefix);
  ASSERT_EQ(script.back(), ')');
  // The second argument, read back as a string literal, is the JSON text.
  auto literal = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
  ASSERT_TRUE(literal);
  ASSERT_TRUE(literal->is_string());
  EXPECT_EQ(literal->as_string(), event.json);
}

}  // namespace
}  // namespace merovane::shell

namespace merovane::shell {
namespace {

TEST(Drops, EachDragForwardsItsFilesOnceAndOnlyOnDrop) {
  int a = 0, b = 0;  // two drags, known by address
  using Uris = std::vector<std::string>;
  const Uris files{"file:///tmp/x"};
  const Uris other{"file:///tmp/y"};
  struct Step {
    const void* drag;
    bool drop;          // else data arrives
    Uris data;          // the data offered
    std::optional<Uris> forwarded;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"data while moving, then drop, then the data again",
       {{&a, false, files, {}}, {&a, false, files, {}}, {&a, true, {}, files}, {&a, false, files, {}}}},
      {"drop before any data", {{&a, true, {}, {}}, {&a, false, files, files}, {&a, false, files, {}}}},
      {"a drag that left without a drop is not forwarded by the next",
       {{&a, false, files, {}}, {&b, true, {}, {}}, {&b, false, other, other}}},
      {"a drop without file data leaves the next drag waiting for its own",
       {{&a, true, {}, {}}, {&a, false, {}, {}}, {&b, false, files, {}}, {&b, true, {}, files}}},
  };
  for (const auto& c : cases) {
    DropTracker tracker;
    int step = 0;
    for (const auto& s : c.steps) {
      const auto got = s.drop ? tracker.on_drop(s.drag) : tracker.on_data(s.drag, s.data);
      EXPECT_EQ(got, s.forwarded) << c.name << ", step " << step;
      ++step;
    }
  }
}

// Compositing is for a GPU: a machine with none, or Mesa told to draw in
// software, paints in the web process.
TEST(Rendering, AccelerationOnlyWithAGpu) {
  struct Case {
    const char* name;
    GraphicsFacts facts;
    Acceleration want;
  };
  const Case cases[] = {
      {"no render node", {false, {}}, Acceleration::Never},
      {"software asked for", {true, {"i915"}}, Acceleration::Never},
      {"render nodes without a GPU", {false, {"vgem", "vkms"}}, Acceleration::Never},
      {"a GPU", {false, {"amdgpu"}}, Acceleration::OnDemand},
      {"a GPU beside a buffer-sharing node", {false, {"vgem", "i915"}}, Acceleration::OnDemand},
      {"a node whose driver cannot be read", {false, {""}}, Acceleration::OnDemand},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_acceleration(c.facts), c.want) << c.name;
}

TEST(Rendering, TheEnvironmentCanAskForSoftware) {
  struct Case {
    const char* variable;
    const char* value;
    bool software;
  };
  const Case cases[] = {
      {"LIBGL_ALWAYS_SOFTWARE", "1", true},  {"LIBGL_ALWAYS_SOFTWARE", "true", true},
      {"LIBGL_ALWAYS_SOFTWARE", "0", false}, {"LIBGL_ALWAYS_SOFTWARE", "", false},
      {"GALLIUM_DRIVER", "llvmpipe", true},  {"GALLIUM_DRIVER", "radeonsi", false},
  };
  for (const Case& c : cases) {
    ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
    ::unsetenv("GALLIUM_DRIVER");
    ::setenv(c.variable, c.value, 1);
    EXPECT_EQ(probe_graphics().software_forced, c.software) << c.variable << "=" << c.value;
  }
  ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
  ::unsetenv("GALLIUM_DRIVER");
}

}  // namespace
}  // namespace merovane::shell
