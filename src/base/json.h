#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace merovane::json {

enum class Type { Null, Bool, Number, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Members = std::vector<std::pair<std::string, Value>>;

// A JSON number as it was written: integers without fraction or exponent keep
// their exact value; everything else is a double.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (negative values, and -0)
  double d = 0.0;       // Float
};

// A JSON value. Objects keep their members in the order they were added or
// parsed (duplicates included, so that readers can refuse them). A generic
// map writes its keys in sorted byte order; a record (made with
// Value::record) writes its fields in the order they were added.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool b) : v_(b) {}  // NOLINT
  Value(int n) : v_(signed_number(n)) {}  // NOLINT
  Value(long n) : v_(signed_number(n)) {}  // NOLINT
  Value(long long n) : v_(signed_number(n)) {}  // NOLINT
  Value(unsigned n) : v_(unsigned_number(n)) {}  // NOLINT
  Value(unsigned long n) : v_(unsigned_number(n)) {}  // NOLINT
  Value(unsigned long long n) : v_(unsigned_number(n)) {}  // NOLINT
  Value(double d);  // NOLINT
  Value(Number n) : v_(n) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}  // NOLINT

  // An empty generic map (keys written sorted).
  static Value object();
  // An empty record (fields written in insertion order).
  static Value record();

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Members& members() const { return std::get<Obj>(v_).members; }
  Members& members() { return std::get<Obj>(v_).members; }
  // True for generic maps, false for records.
  bool sorted_keys() const { return std::get<Obj>(v_).sorted; }

  // The value as an exact integer, when it is one and fits. A negative
  // number, -0 included, is no unsigned value.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number as a double.
  std::optional<double> as_double() const;

  // Object member access; the last member of that key wins on lookup.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the member of that key, or appends it. Returns *this.
  Value& set(std::string key, Value value);
  // Appends to an array. Returns *this.
  Value& push(Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  static Number signed_number(long long n) {
    Number out;
    if (n < 0) {
      out.kind = Number::Kind::Signed;
      out.i = n;
    } else {
      out.u = static_cast<std::uint64_t>(n);
    }
    return out;
  }
  static Number unsigned_number(unsigned long long n) {
    Number out;
    out.u = n;
    return out;
  }
  struct Obj {
    Members members;
    bool sorted = true;
  };
  std::variant<std::monostate, bool, Number, std::string, Array, Obj> v_;
};

// How parse() takes a \u escape of a lone UTF-16 surrogate: RFC 8259 allows
// one in the grammar, but it names no character.
enum class LoneSurrogates {
  Refuse,   // an error: records whose texts are kept or trusted
  Replace,  // U+FFFD: a phone's payloads, where one broken letter must not
            // cost the whole name or message
};

// Reads exactly one JSON value (RFC 8259). Only space, tab, line feed and
// carriage return may surround it; a byte-order mark, comments, trailing
// commas, invalid UTF-8 in strings, lone surrogate escapes (unless
// `surrogates` says Replace) and any trailing text are errors. Nesting
// deeper than 512 levels is refused.
Result<Value> parse(std::string_view text, LoneSurrogates surrogates = LoneSurrogates::Refuse);

// Compact JSON text. Strings escape only '"', '\\' and control characters
// (\b \t \n \f \r, others as \u00xx in lowercase); non-ASCII stays raw UTF-8.
std::string to_string(const Value& value);
void write(std::string& out, const Value& value);

// Appends `s` as a quoted JSON string.
void write_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// A short description of a value's type for error texts, e.g.
// `string "47321"`, `integer \`-90\``, `null`.
std::string describe(const Value& value);

}  // namespace merovane::json
