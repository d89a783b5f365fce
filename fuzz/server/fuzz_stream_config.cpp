// Any payload is refused or read into a StreamConfig whose JSON form (the
// one the session record shows) reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "wire/handshake_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace merovane;
  auto cfg = read_stream_config({data, size});
  if (!cfg.ok()) return 0;
  const std::string text = json::to_string(to_json(*cfg));
  auto again = read_stream_config({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!again.ok() || !(*again == *cfg)) std::abort();
  return 0;
}
