/*
 * Draws bits from the kernel on each request and keeps no generator state of its own between
 * calls.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/thread.h"

namespace merovane {

std::uint32_t secure_random_u32() {
  std::uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's generator no PIN or id can be made safely.
      fatal("no secure random source");
    }
    // getrandom may fill less than asked; after 3 bytes the next pass requests the remaining 1.
    got += static_cast<std::size_t>(n);
  }
  return v;
}

std::string random_hex_id(std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digits);
  for (std::size_t i = 0; i < digits; ++i) out.push_back(kHex[secure_random_u32() & 0xF]);
  return out;
}

}  // namespace merovane
