#include "transfer/file_begin.h"

#include <string_view>

#include "transfer/safe_names.h"

namespace merovane {

namespace {

std::string text_or_empty(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::optional<std::uint64_t> count(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_u64();
}

}  // namespace

Result<json::Value> parse_phone_json(std::span<const std::uint8_t> payload) {
  return json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                     json::LoneSurrogates::Replace);
}

FileBegin parse_file_begin(std::span<const std::uint8_t> payload) {
  FileBegin out;
  auto parsed = parse_phone_json(payload);
  if (!parsed.ok() || !parsed->is_object()) return out;
  const json::Value& obj = *parsed;
  out.id = text_or_empty(obj, "id");
  out.batch = text_or_empty(obj, "batch");
  out.path = text_or_empty(obj, "path");
  out.size = count(obj, "size").value_or(0);
  out.batch_name = text_or_empty(obj, "batch_name");
  out.batch_files = count(obj, "batch_files").value_or(1);
  out.batch_bytes = count(obj, "batch_bytes").value_or(out.size);
  return out;
}

std::vector<std::string> received_parts(const std::string& path, std::uint64_t now_ms) {
  std::vector<std::string> parts = split_safe_parts(path);
  // With now_ms 1700 the only part is "file-1700", so callers may use front() unchecked.
  if (parts.empty()) parts.push_back("file-" + std::to_string(now_ms));
  return parts;
}

}  // namespace merovane
