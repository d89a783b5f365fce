/*
 * Checks the JSON parser and writer and the record layer that maps objects to structs. Text is
 * parsed into a Value, which a RecordReader or a constexpr Record table then reads into members;
 * writing goes back through a Value or straight to text. Record errors are compared word for word,
 * so a change of wording there fails these tests. The order in which fields are listed matters
 * twice: it is the order of the positional array form and of the keys a table writes.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/json_record.h"
#include "testkit/comma_locale.h"
#include "testkit/temp_dir.h"

namespace merovane::json {
namespace {

namespace fs = std::filesystem;

// Binary mode and the whole stream buffer keep each byte as it is, including zero bytes and
// malformed UTF-8, which parser input may hold on purpose.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The public JSONTestSuite: every y_ case must parse and every n_ case must be
// refused.
TEST(JsonParse, PublicTestSuite) {
  const fs::path dir = fs::path(MEROVANE_SOURCE_DIR) / "../shared/testdata/JSONTestSuite/test_parsing";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no JSONTestSuite at " << dir;
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    const auto text = read_file(entry.path());
    // Names with neither prefix are passed over: the suite uses them for texts a parser may accept
    // or refuse.
    if (name.starts_with("y_")) {
      auto r = parse(text);
      EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().message());
      ++checked;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(parse(text).ok()) << name;
      ++checked;
    }
  }
  // Guards against a directory that exists but is nearly empty, which would otherwise pass with
  // little tested.
  EXPECT_GT(checked, 250);
}

TEST(JsonParse, NumbersKeepTheirExactForm) {
  struct Case {
    const char* text;
    Number::Kind kind;
  };
  // The form decides the kind, not the value: 1.0 and 1e2 are whole but Float, and a minus sign
  // makes even zero Signed. 18446744073709551615 is the largest 64-bit unsigned number; one more
  // no longer fits and becomes Float.
  const Case cases[] = {
      {"0", Number::Kind::Unsigned},         {"18446744073709551615", Number::Kind::Unsigned},
      {"-1", Number::Kind::Signed},          {"-0", Number::Kind::Signed},
      {"1.0", Number::Kind::Float},          {"1e2", Number::Kind::Float},
      {"18446744073709551616", Number::Kind::Float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->as_number().kind, c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_u64(), UINT64_MAX);
  // -0 is a negative number, not the unsigned 0.
  EXPECT_FALSE(parse("-0")->as_u64().has_value());
  EXPECT_EQ(parse("-0")->as_i64(), 0);
}

// Doubles beyond the range: too small reads as zero, too large is refused.
TEST(JsonParse, NumbersPastTheDoubleRange) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // The exponent alone cannot decide, because the digits shift it: 0.001e312 is 1e309 and too
  // large, while 17976931348623157e292 is the largest finite double and must be read.
  // 0.0000001e-320 is 1e-327, below the smallest double, so it becomes zero.
  const Case cases[] = {
      {"1e-400", true, 0.0},      {"-1e-400", true, -0.0},   {"0.0000001e-320", true, 0.0},
      {"123.4e-330", true, 0.0},  {"1e-99999999999999999999", true, 0.0},
      {"1e400", false, 0},        {"-1e400", false, 0},      {"0.001e312", false, 0},
      {"1e99999999999999999999", false, 0},                  {"17976931348623157e292", true, 1.7976931348623157e308},
      // Exponents at and past the 64-bit limits, where the digits before
      // them move the sum beyond those limits.
      {"10e9223372036854775807", false, 0},                  {"-10e+9223372036854775807", false, 0},
      {"0.1e-9223372036854775808", true, 0.0},               {"0.01E-9223372036854775807", true, 0.0},
      {"123456789e9223372036854775806", false, 0},           {"1e000000000000000000000000000000400", false, 0},
      {"1e-000000000000000000000000000000400", true, 0.0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_EQ(v.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v->as_double(), c.value) << c.text;
      // Comparing values cannot tell -0.0 from 0.0, so the sign is checked separately.
      EXPECT_EQ(std::signbit(*v->as_double()), std::signbit(c.value)) << c.text;
    }
  }
}

TEST(JsonParse, StringsDecodeEscapesAndSurrogatePairs) {
  // The pair d83d de00 stands for 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80
  // in UTF-8.
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonParse, RefusesWhatStrictReadersMustRefuse) {
  for (const char* text : {"", " ", "\xef\xbb\xbf{}", "{} x", "{},", "// c\n{}", "[1,]", "{\"a\":1,}",
                           "\"\\ud800\"", "\"\xff\"", "nul", "01", "1.", "+1", "[", "{\"a\"}"}) {
    EXPECT_FALSE(parse(text).ok()) << text;
  }
  // Whitespace around the value is allowed, unlike the byte order mark, the comment and the
  // trailing text refused above.
  EXPECT_TRUE(parse(" \t\r\n{} \n").ok());
}

// A lone surrogate escape: refused by default, one U+FFFD each where asked
// for; a pair and the escapes around a lone one keep their meaning.
TEST(JsonParse, LoneSurrogatesAreRefusedOrReplacedAsAsked) {
  const std::string r = "\xef\xbf\xbd";
  // A high surrogate that finds no partner must not swallow the escape after it: in the fourth
  // text the first d83d is replaced and the second still pairs with de00, and in the third the A
  // survives.
  const struct {
    const char* text;
    std::string replaced;
  } cases[] = {
      {R"("ab\ud83d")", "ab" + r},
      {R"("\ude00x")", r + "x"},
      {R"("\ud83d\u0041")", r + "A"},
      {R"("\ud83d\ud83d\ude00")", r + "\xf0\x9f\x98\x80"},
      {R"("\ude00\ud83d")", r + r},
      {R"("\ud83dx\ude00")", r + "x" + r},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.text).ok()) << c.text;
    auto v = parse(c.text, LoneSurrogates::Replace);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->as_string(), c.replaced) << c.text;
  }
  // Replacing surrogates forgives nothing else.
  for (const char* text : {R"("\ud83d\u12")", R"("\ud83d\x")", "\"\xed\xa0\xbd\"", R"({"a":"\ud83d",})"}) {
    // The third text holds a surrogate as the raw bytes ED A0 BD. That is malformed UTF-8 and not
    // an escape, so the option does not cover it.
    EXPECT_FALSE(parse(text, LoneSurrogates::Replace).ok()) << text;
  }
  auto pair = parse(R"({"k\ud83d":"\ud83d\ude00"})", LoneSurrogates::Replace);
  ASSERT_TRUE(pair.ok());
  // Keys are replaced like values, so the lookup has to use the replaced name.
  EXPECT_EQ(pair->find("k" + r)->as_string(), "\xf0\x9f\x98\x80");
}

TEST(JsonParse, DeepNestingIsRefusedNotACrash) {
  // The brackets are never closed, so the text is invalid anyway; what counts is that the refusal
  // comes before recursion could exhaust the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')).ok());
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControlCharacters) {
  // The slash, 0x7f and U+2028 (E2 80 A8) go out raw. Control characters without a short escape,
  // here 0x01 and 0x1f, get four lower-case hex digits.
  EXPECT_EQ(quote("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f\xc3\xbc\xe2\x80\xa8"),
            "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xbc\xe2\x80\xa8\"");
}

TEST(JsonWrite, MapsSortKeysByBytesAndRecordsKeepFieldOrder) {
  Value map = Value::object();
  map.set("reason", "busy").set("ok", false).set("\xc3\xa9", 1).set("Z", 2);
  // Bytes compare as unsigned: Z is 5A, o is 6F and the accented key starts with C3. A signed
  // comparison would put that key first.
  EXPECT_EQ(to_string(map), "{\"Z\":2,\"ok\":false,\"reason\":\"busy\",\"\xc3\xa9\":1}");
  Value rec = Value::record();
  rec.set("port", 47321u).set("pc_name", "x").set("neg", -3).set("list", Value(Array{1, "a", nullptr}));
  EXPECT_EQ(to_string(rec), "{\"port\":47321,\"pc_name\":\"x\",\"neg\":-3,\"list\":[1,\"a\",null]}");
}

TEST(JsonWrite, RoundTripsParsedText) {
  // Already in the writer's own form, with sorted keys and no spaces, so that the output can equal
  // it byte for byte.
  const std::string text = R"({"a":[true,false,null,{"b":"c"}],"d":-12,"e":1.5})";
  EXPECT_EQ(to_string(parse(text).value()), text);
}

// GTK sets the process locale from the environment; in a comma-decimal one
// strtod read 2.5 as 2. Reading and writing must not follow the locale.
TEST(JsonNumbers, IgnoreACommaDecimalLocale) {
  testkit::TempDir dir;
  if (const auto why = testkit::make_comma_locale(dir.path()); !why.empty()) GTEST_SKIP() << why;
  // Must be set before setlocale, which looks in this directory for the locale just made.
  testkit::ScopedEnv locpath("LOCPATH", dir.str());
  ASSERT_NE(std::setlocale(LC_ALL, testkit::kCommaLocale), nullptr);
  // Proves that the comma is in force; without it the rest would pass and show nothing.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  const std::string text = R"({"big":1e+300,"neg":-0.25,"whole":3.0,"zoom":2.5})";
  auto v = parse(text);
  // The locale goes back before the assertions, because a failing ASSERT returns at once and would
  // leave the comma to later tests.
  std::setlocale(LC_ALL, "C");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->find("zoom")->as_double(), 2.5);
  EXPECT_EQ(v->find("neg")->as_double(), -0.25);
  std::setlocale(LC_ALL, testkit::kCommaLocale);
  const std::string written = to_string(*v);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(written, text);
}

// The defaults for port and name are neither zero nor empty, so a test can see that an absent key
// leaves its member alone.
struct Sample {
  std::uint16_t port = 7;
  std::uint32_t rotation = 0;
  bool mirror = false;
  std::string name = "dflt";
  std::vector<std::string> tags;
};

// The reader is given the members before any text is read and fills them during the read, so s has
// to outlive r.
Result<void> read_sample(std::string_view text, Sample& s) {
  RecordReader r("Sample");
  r.field("port", s.port).field("rotation", s.rotation).field("mirror", s.mirror).field("name", s.name);
  r.custom("tags", [&s](const Value& v) { return read_list(v, s.tags, read_string); });
  return read_record_text(text, r);
}

TEST(RecordReader, AcceptsObjectAndPositionalForms) {
  struct Case {
    const char* text;
    std::uint16_t port;
    std::uint32_t rotation;
    bool mirror;
    const char* name;
  };
  // Unknown keys are skipped with whatever is nested in them, and an array may stop early when no
  // field is required: [1,90] sets two members and leaves the others. 65535 and 4294967295 are the
  // upper limits of the two integer types.
  const Case cases[] = {
      {"{}", 7, 0, false, "dflt"},
      {R"({"port":65535,"rotation":4294967295})", 65535, 4294967295u, false, "dflt"},
      {R"({"x":[{"deep":[1,{"y":null}]}],"mirror":true})", 7, 0, true, "dflt"},
      {R"([1,90])", 1, 90, false, "dflt"},
      {R"([1,90,true,"n",["a"]])", 1, 90, true, "n"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto r = read_sample(c.text, s);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.rotation, c.rotation) << c.text;
    EXPECT_EQ(s.mirror, c.mirror) << c.text;
    EXPECT_EQ(s.name, c.name) << c.text;
  }
}

TEST(RecordReader, RefusesWithTheFirstProblemMet) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Reading stops at the first problem: in the text with port "x" and then port 2, the wrong type
  // is reported and the duplicate never reached. A number written as a float is refused for an
  // integer even when whole, so 1e2 is reported as 100.
  const Case cases[] = {
      {R"({"port":"47321"})", "invalid type: string \"47321\", expected u16"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"rotation":-90})", "invalid value: integer `-90`, expected u32"},
      {R"({"port":-0})", "invalid value: integer `-0`, expected u16"},
      {R"({"rotation":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"rotation":1e2})", "invalid type: floating point `100`, expected u32"},
      {R"({"mirror":null})", "invalid type: null, expected a boolean"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"port":1,"port":2})", "duplicate field `port`"},
      {R"({"port":"x","port":2})", "invalid type: string \"x\", expected u16"},
      {R"([1,2,true,"n",[],6])", "invalid length 6, expected fewer elements in array"},
      {R"(3)", "invalid type: integer `3`, expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto r = read_sample(c.text, s);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(RecordReader, RequiredFieldsReportTheirAbsence) {
  std::string id, name;
  RecordReader r("TrustedDevice");
  // Each required() applies to the field added just before it.
  r.field("id", id).required().field("name", name).required();
  EXPECT_EQ(read_record_text(R"({"id":"a"})", r).error().message(), "missing field `name`");
  EXPECT_EQ(read_record_text(R"(["a"])", r).error().message(),
            "invalid length 1, expected struct TrustedDevice with 2 elements");
  EXPECT_TRUE(read_record_text(R"(["a","b"])", r).ok());
  EXPECT_EQ(name, "b");
}

// A record whose table order differs from its members' order, with every
// kind of member a table holds.
struct Peer {
  std::string id;
  std::uint16_t port = 9;
};

struct Sheet {
  std::vector<Peer> peers;
  std::optional<std::string> note;
  std::uint64_t at = 0;
  std::string title = "dflt";
  Peer main;
};

// Only id must be present; a Peer read without port keeps 9.
constexpr Record kPeer{"Peer", field("id", &Peer::id).required(), field("port", &Peer::port)};
constexpr Record kSheet{"Sheet",
                        field("title", &Sheet::title),
                        field("at", &Sheet::at),
                        field("main", &Sheet::main),
                        field("peers", &Sheet::peers),
                        field("note", &Sheet::note)};

Value to_json(const Peer& p) { return kPeer.write(p); }
Result<void> from_json(const Value& v, Peer& p) { return kPeer.read(v, p); }
Value to_json(const Sheet& s) { return kSheet.write(s); }

// Optional members are written only; the read goes through a table without
// the note.
constexpr Record kSheetRead{"Sheet",
                            field("title", &Sheet::title),
                            field("at", &Sheet::at),
                            field("main", &Sheet::main),
                            field("peers", &Sheet::peers)};

TEST(Record, WritesKeysInTableOrderAndReadsBothForms) {
  Sheet s;
  s.peers = {{"a", 1}, {"b", 65535}};
  s.at = 12;
  s.main = {"m", 2};
  // An empty optional is written as null here, since its field lacks OmitEmpty.
  EXPECT_EQ(to_string(to_json(s)),
            R"({"title":"dflt","at":12,"main":{"id":"m","port":2},"peers":[{"id":"a","port":1},)"
            R"({"id":"b","port":65535}],"note":null})");
  s.note = "n";
  EXPECT_TRUE(to_string(to_json(s)).ends_with(R"(,"note":"n"})"));

  struct Case {
    const char* text;
    const char* error;  // empty: reads
    const char* written;  // the record written back by the same table
  };
  // Objects and arrays may be mixed at each level: ["m"] fills only the id of main, and its port
  // stays 9. A required id is enforced once a Peer is read, so an absent main passes with an empty
  // id while an empty array fails.
  const Case cases[] = {
      {R"({"at":3})", "", R"({"title":"dflt","at":3,"main":{"id":"","port":9},"peers":[]})"},
      {R"(["t",4,["m"],[["p",5],{"id":"q"}]])", "",
       R"({"title":"t","at":4,"main":{"id":"m","port":9},"peers":[{"id":"p","port":5},{"id":"q","port":9}]})"},
      {R"({"peers":[{"port":1}]})", "missing field `id`", ""},
      {R"({"main":[]})", "invalid length 0, expected struct Peer with 2 elements", ""},
      {R"({"main":{"id":"m","port":70000}})", "invalid value: integer `70000`, expected u16", ""},
      {R"({"at":1,"at":1})", "duplicate field `at`", ""},
      {R"("x")", "invalid type: string \"x\", expected struct Sheet", ""},
  };
  for (const auto& c : cases) {
    Sheet read;
    auto r = kSheetRead.read(parse(c.text).value(), read);
    if (*c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(to_string(kSheetRead.write(read)), c.written) << c.text;
  }
}

struct Tagged {
  std::optional<std::string> tag;
  std::uint32_t n = 0;
};
// With OmitEmpty an empty optional loses its key altogether instead of being written as null.
constexpr Record kTagged{"Tagged", field("tag", &Tagged::tag, OmitEmpty{}), field("n", &Tagged::n)};
// Its single field can vanish, which leaves an object with no keys at all.
constexpr Record kNothing{"Nothing", field("tag", &Tagged::tag, OmitEmpty{})};

// The text written straight from a table is the text of the value it builds,
// whatever the members hold.
TEST(Record, TextWrittenFromTheTableIsTheValuesText) {
  Sheet plain;
  Sheet full;
  full.title = "q\"uo\\te \x01\x1f\x7f\n\t\xc3\xa9";
  full.at = std::numeric_limits<std::uint64_t>::max();
  full.main = {"m\"", 65535};
  full.peers = {{"a", 1}, {"", 0}};
  full.note = "line\r\nbreak";
  Sheet empty_note;
  // An empty string is still a value, so the note must come out as "" and not as null.
  empty_note.note = "";
  for (const Sheet* s : {&plain, &full, &empty_note}) {
    // The prefix shows that write_text appends and leaves earlier text in place.
    std::string text = "prefix";
    kSheet.write_text(text, *s);
    EXPECT_EQ(text, "prefix" + to_string(kSheet.write(*s)));
  }
  // A key left out, first or alone, leaves no stray comma.
  for (const Tagged& t : {Tagged{}, Tagged{"x", 3}}) {
    std::string tagged, nothing;
    kTagged.write_text(tagged, t);
    kNothing.write_text(nothing, t);
    EXPECT_EQ(tagged, to_string(kTagged.write(t)));
    EXPECT_EQ(nothing, to_string(kNothing.write(t)));
  }
}

// Keys past the reader's inline bookkeeping still count as seen.
TEST(RecordReader, ManyFieldsStillRefuseDuplicatesAndMissingOnes) {
  std::vector<std::uint32_t> values(80);
  RecordReader r("Wide");
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < values.size(); ++i) keys.push_back("k" + std::to_string(i));
  for (std::size_t i = 0; i < values.size(); ++i) r.field(keys[i], values[i]);
  // Applies to k79 alone, the last field added, which is why the reads below may leave out nearly
  // all the others.
  r.required();
  EXPECT_EQ(read_record_text(R"({"k79":1,"k79":2})", r).error().message(), "duplicate field `k79`");
  // The reader has already seen k79 in the failed read above. Reporting it missing now shows that
  // each read starts with nothing marked as seen.
  EXPECT_EQ(read_record_text(R"({"k70":1})", r).error().message(), "missing field `k79`");
  EXPECT_TRUE(read_record_text(R"({"k79":5,"k0":1})", r).ok());
  EXPECT_EQ(values[79], 5u);
}

}  // namespace
}  // namespace merovane::json
