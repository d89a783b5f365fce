#include "base/json_record.h"

#include <fmt/format.h>

namespace merovane::json {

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

RecordReader& RecordReader::required() {
  if (!fields_.empty()) fields_.back().required = true;
  return *this;
}

Result<void> RecordReader::read(const Value& value) const {
  if (value.is_object()) {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [key, v] : value.members()) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key != key) continue;
        if (seen[i]) return Error(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        MEROVANE_TRY(fields_[i].read(v));
        break;
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) {
        return Error(fmt::format("missing field `{}`", fields_[i].key));
      }
    }
    return {};
  }
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.size() > fields_.size()) {
      return Error(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
    }
    for (std::size_t i = 0; i < items.size(); ++i) MEROVANE_TRY(fields_[i].read(items[i]));
    for (std::size_t i = items.size(); i < fields_.size(); ++i) {
      if (fields_[i].required) {
        return Error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                 items.size(), name_, fields_.size()));
      }
    }
    return {};
  }
  return Error(fmt::format("invalid type: {}, expected struct {}", describe(value), name_));
}

Result<void> read_record_text(std::string_view text, const RecordReader& reader) {
  auto v = parse(text);
  if (!v.ok()) return std::move(v).take_error();
  return reader.read(*v);
}

}  // namespace merovane::json
