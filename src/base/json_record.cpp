#include "base/json_record.h"

#include <fmt/format.h>

#include <memory>

namespace merovane::json {

// A number written with a fraction or exponent is the wrong type, even 3.0. An integer that is
// negative or above `max` is the right type with a wrong value: for a u16, both -5 and 70000 give
// "invalid value".
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name) {
  if (!v.is_number()) return Error(fmt::format("invalid type: {}, expected {}", describe(v), type_name));
  const auto& n = v.as_number();
  if (n.kind == Number::Kind::Float) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(v), type_name));
  }
  const auto u = v.as_u64();
  if (!u || *u > max) return Error(fmt::format("invalid value: {}, expected {}", describe(v), type_name));
  return *u;
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return Error("invalid type: " + describe(v) + ", expected a boolean");
  return v.as_bool();
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return Error("invalid type: " + describe(v) + ", expected a string");
  return v.as_string();
}

RecordReader::RecordReader(std::string_view struct_name) : name_(struct_name) {}

RecordReader& RecordReader::custom(std::string_view key, Reader reader) {
  fields_.push_back(Field{std::string(key), std::move(reader), false});
  return *this;
}

// Acts on the last field added, so it must directly follow that field's declaration; with no field
// yet it does nothing.
RecordReader& RecordReader::required() {
  if (!fields_.empty()) fields_.back().required = true;
  return *this;
}

Result<void> RecordReader::read(const Value& value) const {
  std::vector<FieldKey> keys;
  keys.reserve(fields_.size());
  // The keys are views into fields_, which must not change until read_fields returns.
  for (const auto& f : fields_) keys.push_back({f.key, f.required});
  return read_fields(
      value, name_, keys,
      [](void* context, std::size_t index, const Value& v) {
        return static_cast<const RecordReader*>(context)->fields_[index].read(v);
      },
      const_cast<RecordReader*>(this));
}

Result<void> read_fields(const Value& value, std::string_view struct_name, std::span<const FieldKey> keys,
                         ReadAt read_at, void* context) {
  if (value.is_object()) {
    // Records have a few dozen fields at most; more fall back to the heap.
    constexpr std::size_t kInline = 64;
    bool inline_seen[kInline] = {};
    std::unique_ptr<bool[]> heap_seen;
    bool* seen = inline_seen;
    if (keys.size() > kInline) {
      heap_seen = std::make_unique<bool[]>(keys.size());
      seen = heap_seen.get();
    }
    for (const auto& [key, v] : value.members()) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].key != key) continue;
        // Checked before reading, so the second value never reaches the field, though the first
        // one already has.
        if (seen[i]) return Error(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        MEROVANE_TRY(read_at(context, i, v));
        break;
      }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].required && !seen[i]) return Error(fmt::format("missing field `{}`", keys[i].key));
    }
    return {};
  }
  if (value.is_array()) {
    const auto& items = value.as_array();
    // Keeps every index passed to read_at below within `keys`.
    if (items.size() > keys.size()) {
      return Error(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
    }
    for (std::size_t i = 0; i < items.size(); ++i) MEROVANE_TRY(read_at(context, i, items[i]));
    // With three fields and one element, this looks at indexes 1 and 2; optional ones keep what
    // their targets hold.
    for (std::size_t i = items.size(); i < keys.size(); ++i) {
      if (keys[i].required) {
        return Error(fmt::format("invalid length {}, expected struct {} with {} elements", items.size(),
                                 struct_name, keys.size()));
      }
    }
    return {};
  }
  return Error(fmt::format("invalid type: {}, expected struct {}", describe(value), struct_name));
}

Result<void> read_record_text(std::string_view text, const RecordReader& reader) {
  MEROVANE_ASSIGN_OR_RETURN(auto v, parse(text));
  return reader.read(v);
}

}  // namespace merovane::json
