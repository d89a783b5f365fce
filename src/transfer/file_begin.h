#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace merovane {

// A JSON payload of the phone's transfer packets. A lone surrogate escape
// (a phone that cut a name or text inside a surrogate pair) reads as U+FFFD.
Result<json::Value> parse_phone_json(std::span<const std::uint8_t> payload);

// What a phone's FileBegin says. Keys of another JSON type, negative or
// fractional numbers count as absent; a payload that is not a JSON object
// counts as an object without keys.
struct FileBegin {
  std::string id;
  std::string batch;
  std::string path;  // relative, "/" or "\" between components
  std::uint64_t size = 0;
  std::string batch_name;
  std::uint64_t batch_files = 1;
  std::uint64_t batch_bytes = 0;  // defaults to size
};

FileBegin parse_file_begin(std::span<const std::uint8_t> payload);

// The cleaned components of a received path, never empty: "file-{now_ms}"
// when the path holds no usable component.
std::vector<std::string> received_parts(const std::string& path, std::uint64_t now_ms);

}  // namespace merovane
