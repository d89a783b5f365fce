#pragma once

#include <span>
#include <string_view>

namespace merovane::shell {

// One file of the web front end, built into the program.
struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // the Content-Type header value
  std::span<const unsigned char> bytes;
};

// The front end from ui/ (generated at build time).
std::span<const Asset> ui_assets();

// The asset for the path of an app:// request (query and fragment already
// removed), or null. "/" is the start page.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

}  // namespace merovane::shell
