#include "base/json.h"

#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace merovane::json {

// A double stays Float even when it is whole: Value(3.0) is written as 3.0, gives nothing from
// as_u64 and is not equal to the integer 3.
Value::Value(double d) {
  Number n;
  n.kind = Number::Kind::Float;
  n.d = d;
  v_ = n;
}

// Differs from record() only in the flag stored beside the empty member list. The parser and set()
// both start their objects here.
Value Value::object() {
  Value v;
  v.v_ = Obj{{}, true};
  return v;
}

Value Value::record() {
  Value v;
  v.v_ = Obj{{}, false};
  return v;
}

// The case numbers are positions in the variant, so reordering its alternatives means changing
// this switch too.
Type Value::type() const {
  switch (v_.index()) {
    case 0: return Type::Null;
    case 1: return Type::Bool;
    case 2: return Type::Number;
    case 3: return Type::String;
    case 4: return Type::Array;
    default: return Type::Object;
  }
}

// Goes by the stored kind, not the numeric value: 5.0 and 5e0 parse as Float and give nothing
// here.
std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_number()) return std::nullopt;
  const auto& n = as_number();
  if (n.kind == Number::Kind::Unsigned) return n.u;
  return std::nullopt;  // negative, -0 included
}

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_number()) return std::nullopt;
  const auto& n = as_number();
  if (n.kind == Number::Kind::Signed) return n.i;
  // Non-negative integers parse as Unsigned, so they have to be accepted here up to
  // 9223372036854775807; one more gives nothing.
  if (n.kind == Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(n.u);
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
std::optional<double> Value::as_double() const {
  if (!is_number()) return std::nullopt;
  const auto& n = as_number();
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n.u);
    case Number::Kind::Signed: return static_cast<double>(n.i);
    case Number::Kind::Float: return n.d;
  }
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& m = members();
  // Searching from the back makes the last duplicate win: {"a":1,"a":2} finds 2.
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

// A value of another type is first replaced by an empty object, which drops its content. Where a
// key occurs more than once, the entry that find() returns is overwritten and the earlier ones
// stay in the list.
Value& Value::set(std::string key, Value value) {
  if (!is_object()) *this = object();
  if (Value* existing = find(key)) {
    *existing = std::move(value);
  } else {
    members().emplace_back(std::move(key), std::move(value));
  }
  return *this;
}

// As with set(), a value that is not yet an array loses its content and becomes one.
Value& Value::push(Value value) {
  if (!is_array()) *this = Value(Array{});
  as_array().push_back(std::move(value));
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Null: return true;
    case Type::Bool: return a.as_bool() == b.as_bool();
    case Type::Number: {
      const auto& x = a.as_number();
      const auto& y = b.as_number();
      // Kinds are not converted, so 1 and 1.0 differ, as do 0 (Unsigned) and -0 (Signed).
      if (x.kind != y.kind) return false;
      // Fields that the kind does not use are compared as well, so code that builds a Number must
      // leave them at their defaults. Two NaNs count as equal, which lets a tree holding one equal
      // its own copy.
      return x.u == y.u && x.i == y.i && (x.d == y.d || (std::isnan(x.d) && std::isnan(y.d)));
    }
    case Type::String: return a.as_string() == b.as_string();
    case Type::Array: return a.as_array() == b.as_array();
    // Members are compared pair by pair in stored order, so the same keys in another order make
    // unequal objects.
    case Type::Object: return a.members() == b.members();
  }
  return false;
}

// ---- parsing ---------------------------------------------------------------

namespace {

// Bounds the call stack that nested input can use. The outermost container has depth 1, so 512
// levels parse and the 513th is refused.
constexpr int kMaxDepth = 512;

class Parser {
 public:
  Parser(std::string_view text, LoneSurrogates surrogates) : s_(text), surrogates_(surrogates) {}

  Result<Value> run() {
    skip_ws();
    auto v = parse_value(0);
    if (!v.ok()) return v;
    skip_ws();
    // One value makes a document: "1 2" stops here with pos_ at the 2, reported as column 3.
    if (pos_ != s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  Error fail(std::string_view what) const {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return Error(fmt::format("{} at line {} column {}", what, line, col));
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // The '\0' at the end lets callers compare without a bounds check. A real NUL byte looks the
  // same, so they ask at_end() when choosing the error text.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // On a mismatch the cursor stays put, so "nul" is reported at its n. Letters after a match, as
    // in "nulls", are left for the caller to refuse.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Expects leading whitespace to be skipped already and leaves trailing whitespace to the caller.
  // `depth` is the number of containers open around this value.
  Result<Value> parse_value(int depth) {
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        if (literal("null")) return Value();
        return fail("expected value");
      case 't':
        if (literal("true")) return Value(true);
        return fail("expected value");
      case 'f':
        if (literal("false")) return Value(false);
        return fail("expected value");
      case '"': {
        std::string out;
        MEROVANE_TRY(parse_string(out));
        return Value(std::move(out));
      }
      case '[': return parse_array(depth + 1);
      case '{': return parse_object(depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        return fail("expected value");
    }
  }

  Result<Value> parse_array(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;  // '['
    Value arr{Array{}};
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return arr;
    }
    // The empty list was handled above, so a value must follow each comma: [1,] reaches
    // parse_value at the bracket and fails.
    for (;;) {
      skip_ws();
      auto v = parse_value(depth);
      if (!v.ok()) return v;
      arr.as_array().push_back(std::move(v).value());
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return arr;
      }
      return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
    }
  }

  Result<Value> parse_object(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;  // '{'
    Value obj = Value::object();
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      skip_ws();
      if (peek() != '"') return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
      std::string key;
      MEROVANE_TRY(parse_string(key));
      skip_ws();
      if (peek() != ':') return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
      ++pos_;
      skip_ws();
      auto v = parse_value(depth);
      if (!v.ok()) return v;
      // Appended without looking for the key, which keeps duplicates and avoids a search through
      // the members for every entry.
      obj.members().emplace_back(std::move(key), std::move(v).value());
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
      return fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<unsigned> parse_hex4() {
    // pos_ never passes the end of the text, so this subtraction cannot wrap.
    if (s_.size() - pos_ < 4) return fail("EOF while parsing a string");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(s_[pos_++]);
      if (h < 0) return fail("invalid escape");
      v = v * 16 + static_cast<unsigned>(h);
    }
    return v;
  }

  // Splits the code point into six-bit groups behind a lead byte that tells the length: 0x20AC
  // becomes E2 82 AC. Surrogates must be dealt with before the call, since they would be encoded
  // here like other values.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  Result<void> parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        const std::size_t n = utf8_sequence_length(s_, pos_);
        if (n == 0) return fail("invalid UTF-8 in string");
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          MEROVANE_ASSIGN_OR_RETURN(auto hi, parse_hex4());
          unsigned cp = hi;
          const bool replace = surrogates_ == LoneSurrogates::Replace;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (!replace) return fail("lone leading surrogate in hex escape");
            cp = kReplacement;
          } else if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) == "\\u") {
              const std::size_t escape = pos_;
              pos_ += 2;
              MEROVANE_ASSIGN_OR_RETURN(auto lo, parse_hex4());
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else if (!replace) {
                return fail("lone leading surrogate in hex escape");
              } else {
                // The escape after it is a character of its own.
                pos_ = escape;
                cp = kReplacement;
              }
            } else {
              if (!replace) return fail("unexpected end of hex escape");
              cp = kReplacement;
            }
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // For a well-formed number that does not fit a double: whether its
  // magnitude is below 1 (an underflow) rather than too large.
  static bool below_one(std::string_view text) {
    // For 0.001e-400 the digits give -3 and the sum is -403, an underflow. For 123e400 they give 2
    // and the sum is 402, too large.
    std::int64_t exponent = 0;  // decimal exponent of the first non-zero digit
    bool seen = false, fraction = false;
    std::size_t i = text.starts_with('-') ? 1 : 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      if (text[i] == '.') {
        fraction = true;
      } else if (seen) {
        if (!fraction) ++exponent;
      } else if (text[i] != '0') {
        seen = true;
        if (fraction) --exponent;
      } else if (fraction) {
        --exponent;
      }
    }
    std::int64_t e = 0;
    if (i < text.size()) {
      const char* from = text.data() + i + 1;
      // std::from_chars does not accept a leading plus sign, though JSON allows one in an
      // exponent.
      if (*from == '+') ++from;
      // An exponent beyond 64 bits is far past either limit; its sign decides.
      if (std::from_chars(from, text.data() + text.size(), e).ec != std::errc()) return *from == '-';
    }
    return exponent + e < 0;
  }

  Result<Value> parse_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (!is_digit(peek())) return fail("invalid number");
    if (peek() == '0') {
      ++pos_;
      // Refuses leading zeros such as 01 at once; otherwise the 0 would be taken as a complete
      // number.
      if (is_digit(peek())) return fail("invalid number");
    } else {
      while (is_digit(peek())) ++pos_;
    }
    // Set by spelling, not value: 1.0 and 1e2 are whole but become Float.
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      ++pos_;
      if (!is_digit(peek())) return fail("invalid number");
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return fail("invalid number");
      while (is_digit(peek())) ++pos_;
    }
    // std::from_chars, unlike strtod, ignores the process locale: GTK sets
    // it from the environment, and a comma-decimal locale would read 2.5 as 2.
    const std::string_view text = s_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    Number n;
    if (integral) {
      // The sign picks the integer kind, so -0 is kept as a Signed zero. When the integer does not
      // fit, control falls through to the double: 18446744073709551616 becomes a Float.
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          n.kind = Number::Kind::Signed;
          n.i = v;
          return Value(n);
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          n.kind = Number::Kind::Unsigned;
          n.u = v;
          return Value(n);
        }
      }
    }
    // Fractions, exponents and integers too large for 64 bits. The grammar
    // was checked above; out of range is the only failure left.
    n.kind = Number::Kind::Float;
    if (std::from_chars(first, last, n.d).ec != std::errc()) {
      // Too small a number is read as zero, as strtod did; too large a
      // number is refused.
      if (!below_one(text)) return fail("number out of range");
      // Keeps the sign of an underflow, so -1e-400 reads as -0.0.
      n.d = negative ? -0.0 : 0.0;
    }
    if (std::isinf(n.d)) return fail("number out of range");
    return Value(n);
  }

  static constexpr unsigned kReplacement = 0xFFFD;

  std::string_view s_;
  LoneSurrogates surrogates_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text, LoneSurrogates surrogates) { return Parser(text, surrogates).run(); }

// ---- writing ---------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

namespace {

// std::to_chars never looks at the locale, so the text is the same
// whatever the process locale is.
template <typename... Format>
void append_chars(std::string& out, const auto& v, Format... format) {
  // Room for the longest forms used here: 20 characters for a 64-bit integer, 24 for a shortest
  // double, and 18 for the fixed form, which the 1e15 limit in write_number keeps short. A new
  // format must fit as well.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, format...);
  out.append(buf, r.ptr);
}

void write_number(std::string& out, const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: append_chars(out, n.u); break;
    case Number::Kind::Signed: append_chars(out, n.i); break;
    case Number::Kind::Float:
      if (!std::isfinite(n.d)) {
        out += "null";  // JSON has no NaN or infinity
      } else if (n.d == std::floor(n.d) && std::fabs(n.d) < 1e15) {
        // The single decimal keeps the number a Float when it is read back: 3.0 is written as 3.0,
        // where the shortest form would be 3 and parse as Unsigned.
        append_chars(out, n.d, std::chars_format::fixed, 1);
      } else {
        // Without a format, std::to_chars gives the shortest text that reads back as the same
        // double, so 0.1 stays 0.1.
        append_chars(out, n.d);
      }
      break;
  }
}

}  // namespace

void write(std::string& out, const Value& value) {
  switch (value.type()) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += value.as_bool() ? "true" : "false"; break;
    case Type::Number: write_number(out, value.as_number()); break;
    case Type::String: write_string(out, value.as_string()); break;
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, v);
      }
      out.push_back(']');
      break;
    }
    case Type::Object: {
      const auto& m = value.members();
      // Sorting pointers leaves the const value in its own order and copies no keys or subtrees.
      std::vector<const std::pair<std::string, Value>*> order;
      order.reserve(m.size());
      for (const auto& kv : m) order.push_back(&kv);
      if (value.sorted_keys()) {
        // Must be stable: duplicate keys then keep their relative order, so find() picks the same
        // entry after the text is parsed again.
        std::stable_sort(order.begin(), order.end(),
                         [](const auto* a, const auto* b) { return a->first < b->first; });
      }
      out.push_back('{');
      bool first = true;
      for (const auto* kv : order) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, kv->first);
        out.push_back(':');
        write(out, kv->second);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_string(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

// Arrays and objects are named by type alone, without their content, while a string is given in
// full, quoted and escaped.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Type::Null: return "null";
    case Type::Bool: return fmt::format("boolean `{}`", value.as_bool());
    case Type::Number: {
      const auto& n = value.as_number();
      if (n.kind == Number::Kind::Unsigned) return fmt::format("integer `{}`", n.u);
      // The parser's Signed zero has lost its minus in the integer field, so it is put back here
      // to tell -0 from 0.
      if (n.kind == Number::Kind::Signed) return n.i == 0 ? "integer `-0`" : fmt::format("integer `{}`", n.i);
      return fmt::format("floating point `{}`", n.d);
    }
    case Type::String: return "string " + quote(value.as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

}  // namespace merovane::json
