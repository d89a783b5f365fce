/*
 * Gives the transfer tests small helpers to check what landed on disk and to build JSON messages.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace merovane::testing_transfer {

// Every regular file below `root`, as sorted relative paths.
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root).string());
  }
  // Directory iteration has no fixed order, so sorting is what lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string slurp(const std::filesystem::path& p) {
  // A file that can't be opened reads as "", just like an empty one.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A generic JSON map from key-value pairs.
inline json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> kv) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : kv) v.set(k, val);
  return v;
}

}  // namespace merovane::testing_transfer
