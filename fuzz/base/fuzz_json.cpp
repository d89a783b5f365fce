// Any text either is refused or parses into a value whose compact text parses
// back to the same value, read strictly or with lone surrogates replaced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace merovane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Replacing lone surrogates forgives nothing else: what the strict reader
  // takes reads the same, and what either takes round-trips.
  auto lenient = json::parse(text, json::LoneSurrogates::Replace);
  auto v = json::parse(text);
  if (v.ok() && !(lenient.ok() && *lenient == *v)) std::abort();
  if (lenient.ok()) {
    const std::string text_once = json::to_string(*lenient);
    auto back = json::parse(text_once);
    if (!back.ok() || json::to_string(*back) != text_once) std::abort();
  }
  if (!v.ok()) return 0;
  const std::string once = json::to_string(*v);
  auto again = json::parse(once);
  if (!again.ok()) std::abort();
  if (json::to_string(*again) != once) std::abort();
  return 0;
}
