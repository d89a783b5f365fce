// Any payload is refused or read into a Hello that, written out by its
// record, reads back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "wire/handshake_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace merovane;
  auto h = read_hello({data, size});
  if (!h.ok()) return 0;
  const std::string text = json::to_string(to_json(*h));
  auto again = read_hello({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!again.ok()) std::abort();
  if (again->proto != h->proto || again->device_id != h->device_id || again->device_name != h->device_name ||
      again->model != h->model || again->app_version != h->app_version || again->pin != h->pin ||
      again->purpose != h->purpose) {
    std::abort();
  }
  return 0;
}
