// Any text either is refused or parses into a value whose compact text parses
// back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace merovane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v.ok()) return 0;
  const std::string once = json::to_string(*v);
  auto again = json::parse(once);
  if (!again.ok()) std::abort();
  if (json::to_string(*again) != once) std::abort();
  return 0;
}
