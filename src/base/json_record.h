#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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
class RecordReader {
 public:
  explicit RecordReader(std::string_view struct_name);

  RecordReader& field(std::string_view key, std::uint16_t& out);
  RecordReader& field(std::string_view key, std::uint32_t& out);
  RecordReader& field(std::string_view key, std::uint64_t& out);
  RecordReader& field(std::string_view key, bool& out);
  RecordReader& field(std::string_view key, std::string& out);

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
    auto r = element(e);
    if (!r.ok()) return std::move(r).take_error();
    items.push_back(std::move(r).value());
  }
  out = std::move(items);
  return {};
}

// Parses `text` (exactly one JSON value) and reads it with `reader`.
Result<void> read_record_text(std::string_view text, const RecordReader& reader);

}  // namespace merovane::json
