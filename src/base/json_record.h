#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace merovane::json {

// Reads a JSON value into a record, field by field, with the strict rules all
// records of the program share:
// - an object (fields by key) or an array (fields by position, in the order
//   they were declared with field()); any other type is an error naming
//   "struct NAME";
// - object form: unknown keys are skipped whatever their value, a known key
//   given twice is an error, absent fields keep the value the target already
//   holds (the caller pre-fills defaults) unless declared required;
// - array form: fewer elements leave the rest at their defaults (an error
//   when a required field is missing), more elements than fields is an error;
// - integer fields take only exact non-negative integers within range; no
//   field accepts null;
// - the first error ends the read.
// The targets are written as fields are read: on error, discard the record.
template <typename T>
Result<void> read_value(const Value& v, T& out);

// A field as those rules see it.
struct FieldKey {
  std::string_view key;
  bool required = false;
};

// The rules over the fields `keys`; `read_at(context, i, v)` reads `v` into
// field i. The one engine of RecordReader and Record.
using ReadAt = Result<void> (*)(void* context, std::size_t index, const Value& v);
Result<void> read_fields(const Value& value, std::string_view struct_name, std::span<const FieldKey> keys,
                         ReadAt read_at, void* context);

// The rules for fields declared at run time.
class RecordReader {
 public:
  explicit RecordReader(std::string_view struct_name);

  // A field read by read_value (below).
  template <typename T>
  RecordReader& field(std::string_view key, T& out) {
    return custom(key, [&out](const Value& v) { return read_value(v, out); });
  }

  // A field read by `reader`, for nested records and lists.
  using Reader = std::function<Result<void>(const Value&)>;
  RecordReader& custom(std::string_view key, Reader reader);

  // Makes the most recently declared field required.
  RecordReader& required();

  Result<void> read(const Value& value) const;

 private:
  struct Field {
    std::string key;
    Reader read;
    bool required = false;
  };
  std::string name_;
  std::vector<Field> fields_;
};

// Element readers shared by records and lists.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name);
Result<bool> read_bool(const Value& v);
Result<std::string> read_string(const Value& v);

// Reads an array whose every element is read by `element`.
template <typename T, typename F>
Result<void> read_list(const Value& v, std::vector<T>& out, F element) {
  if (!v.is_array()) return Error("invalid type: " + describe(v) + ", expected a sequence");
  std::vector<T> items;
  items.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    MEROVANE_ASSIGN_OR_RETURN(auto r, element(e));
    items.push_back(std::move(r));
  }
  out = std::move(items);
  return {};
}

// Parses `text` (exactly one JSON value) and reads it with `reader`.
Result<void> read_record_text(std::string_view text, const RecordReader& reader);

namespace detail {
template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <typename T>
inline constexpr bool is_list = false;
template <typename T>
inline constexpr bool is_list<std::vector<T>> = true;
template <typename T>
inline constexpr bool is_unsigned = std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                                    std::is_same_v<T, std::uint64_t>;
template <typename T>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  return "u64";
}
}  // namespace detail

// The JSON form of a member by its type: numbers, booleans and texts as
// themselves, an empty optional as null, a list as an array, a JSON value
// as it is, and a record by its own to_json (found by argument lookup).
template <typename T>
Value write_value(const T& v) {
  if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return Value(static_cast<unsigned>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Value(v);
  } else if constexpr (detail::is_optional<T>) {
    return v ? write_value(*v) : Value();
  } else if constexpr (detail::is_list<T>) {
    Array items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(write_value(e));
    return Value(std::move(items));
  } else {
    return to_json(v);
  }
}

// Reads a member by its type with the record rules: unsigned integers
// exactly and within range, booleans and texts only as themselves, a list
// element by element (each from its type's default), and a record by its own
// from_json (found by argument lookup), which reads into what `out` holds.
template <typename T>
Result<void> read_value(const Value& v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    MEROVANE_ASSIGN_OR_RETURN(auto r, read_bool(v));
    out = r;
  } else if constexpr (std::is_same_v<T, std::string>) {
    MEROVANE_ASSIGN_OR_RETURN(auto r, read_string(v));
    out = std::move(r);
  } else if constexpr (detail::is_unsigned<T>) {
    MEROVANE_ASSIGN_OR_RETURN(auto r, read_unsigned(v, std::numeric_limits<T>::max(), detail::unsigned_name<T>()));
    out = static_cast<T>(r);
  } else if constexpr (detail::is_list<T>) {
    using E = typename T::value_type;
    return read_list(v, out, [](const Value& e) -> Result<E> {
      E item{};
      MEROVANE_TRY(read_value(e, item));
      return item;
    });
  } else {
    return from_json(v, out);
  }
  return {};
}

// A field whose member is written and read by its type.
struct ByType {
  template <typename T>
  Value write(const T& v) const {
    return write_value(v);
  }
  template <typename T>
  Result<void> read(const Value& v, T& out) const {
    return read_value(v, out);
  }
};

// An optional member whose key is left out while it is empty (a codec that
// writes std::optional<Value> drops the key for nullopt).
struct OmitEmpty {
  template <typename T>
  std::optional<Value> write(const std::optional<T>& v) const {
    if (!v) return std::nullopt;
    return write_value(*v);
  }
};

// One field of a record: its key, its member and how the member is written
// and read. A codec of its own needs only the half its record uses.
template <typename R, typename M, typename Codec = ByType>
struct Field {
  std::string_view key;
  M R::*member;
  Codec codec{};
  bool is_required = false;

  // Read fails when the key is absent (object form) or the array is too
  // short to hold it.
  constexpr Field required() const {
    Field f = *this;
    f.is_required = true;
    return f;
  }
};

template <typename R, typename M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}
template <typename R, typename M, typename Codec>
constexpr Field<R, M, Codec> field(std::string_view key, M R::*member, Codec codec) {
  return {key, member, codec};
}

// The one declaration of a record's JSON form. The fields' order is the
// order of the written keys and of the positional form the reader accepts;
// the name is the one read errors give ("struct NAME"). Reading follows
// RecordReader's rules into a target that already holds the defaults.
// Each record's header declares `json::Value to_json(const R&)` and, when
// the record is read, `Result<void> from_json(const json::Value&, R&)`, both
// defined by its table; a table finds nested records through these names.
template <typename... Fields>
class Record {
 public:
  constexpr Record(std::string_view name, Fields... fields)
      : name_(name), fields_(fields...), keys_{FieldKey{fields.key, fields.is_required}...} {}

  template <typename R>
  Value write(const R& record) const {
    Value out = Value::record();
    auto& members = out.members();
    members.reserve(sizeof...(Fields));
    // Keys are distinct by declaration, so no lookup is needed.
    const auto put = [&](const auto& f) {
      auto v = f.codec.write(record.*f.member);
      if constexpr (std::is_same_v<decltype(v), std::optional<Value>>) {
        if (v) members.emplace_back(f.key, std::move(*v));
      } else {
        members.emplace_back(f.key, std::move(v));
      }
    };
    std::apply([&](const auto&... f) { (put(f), ...); }, fields_);
    return out;
  }

  // The text of write(record), appended to `out` as json::write would write
  // it, without building the value: texts, optional texts and 64-bit counts
  // are written from the record itself; every other member goes through its
  // codec.
  template <typename R>
  void write_text(std::string& out, const R& record) const {
    bool first = true;
    const auto key = [&](std::string_view k) {
      out.push_back(first ? '{' : ',');
      first = false;
      write_string(out, k);
      out.push_back(':');
    };
    const auto put = [&](const auto& f) {
      const auto& member = record.*f.member;
      using M = std::decay_t<decltype(member)>;
      using C = std::decay_t<decltype(f.codec)>;
      if constexpr (std::is_same_v<C, ByType> && std::is_same_v<M, std::string>) {
        key(f.key);
        write_string(out, member);
      } else if constexpr (std::is_same_v<C, ByType> && std::is_same_v<M, std::uint64_t>) {
        key(f.key);
        char digits[20];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, member).ptr);
      } else if constexpr (std::is_same_v<C, ByType> && std::is_same_v<M, std::optional<std::string>>) {
        key(f.key);
        if (member) {
          write_string(out, *member);
        } else {
          out += "null";
        }
      } else {
        auto v = f.codec.write(member);
        if constexpr (std::is_same_v<decltype(v), std::optional<Value>>) {
          if (!v) return;
          key(f.key);
          json::write(out, *v);
        } else {
          key(f.key);
          json::write(out, v);
        }
      }
    };
    std::apply([&](const auto&... f) { (put(f), ...); }, fields_);
    out += first ? "{}" : "}";
  }

  template <typename R>
  Result<void> read(const Value& value, R& record) const {
    struct Target {
      const Record* self;
      R* record;
    } target{this, &record};
    return read_fields(
        value, name_, keys_,
        [](void* context, std::size_t index, const Value& v) {
          auto& t = *static_cast<Target*>(context);
          return t.self->read_at(index, v, *t.record, std::index_sequence_for<Fields...>{});
        },
        &target);
  }

 private:
  template <typename R, std::size_t... Is>
  Result<void> read_at(std::size_t index, const Value& v, R& record, std::index_sequence<Is...>) const {
    Result<void> out;
    (void)((index == Is ? (out = std::get<Is>(fields_).codec.read(v, record.*std::get<Is>(fields_).member), true)
                        : false) ||
           ...);
    return out;
  }

  std::string_view name_;
  std::tuple<Fields...> fields_;
  std::array<FieldKey, sizeof...(Fields)> keys_;
};

// Reads a whole record from `value`, starting from `init` (the defaults).
template <typename R>
Result<R> read(const Value& value, R init = R{}) {
  MEROVANE_TRY(from_json(value, init));
  return init;
}

}  // namespace merovane::json
