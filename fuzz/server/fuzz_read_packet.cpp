// A byte stream read as packets until it fails: every packet read, written
// back through a connection writer, gives exactly the bytes it came from
// (empty payloads included), and the stream ends only with the two framing
// errors.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/big_endian.h"
#include "wire/packet_io.h"

namespace {
constexpr std::size_t kWrittenBackLimit = 65536;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace merovane;
  if (size == 0) return 0;
  // The first byte picks a buffer size, so that headers and payloads also
  // straddle refills and bypass the buffer.
  const std::size_t capacity = data[0] < 128 ? std::size_t{data[0]} + 1 : kConnectionBufferSize;
  ++data;
  --size;
  UniqueFd fd(::memfd_create("stream", MFD_CLOEXEC));
  if (!fd) return 0;
  if (size > 0 && ::write(fd.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  ::lseek(fd.get(), 0, SEEK_SET);
  PacketReader reader(std::move(fd), capacity);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  UniqueFd written_end(sv[1]);
  PacketWriter writer(UniqueFd(sv[0]), capacity);
  std::size_t at = 0;
  for (;;) {
    auto p = read_packet(reader);
    if (!p.ok()) {
      const std::string& why = p.error().message();
      if (why == "packet too large") {
        if (size - at < kPacketHeaderSize) std::abort();
        if (load_be32(data + at + 2) <= kMaxPayload) std::abort();
      } else if (why != "failed to fill whole buffer") {
        std::abort();
      }
      return 0;
    }
    const auto header = encode_header(*p);
    const std::size_t whole = kPacketHeaderSize + p->payload.size();
    if (size - at < whole) std::abort();
    if (std::memcmp(header.data(), data + at, kPacketHeaderSize) != 0) std::abort();
    if (!p->payload.empty() && std::memcmp(p->payload.data(), data + at + kPacketHeaderSize, p->payload.size()) != 0) {
      std::abort();
    }
    // Written back and read off the other end by this one thread, so only
    // packets that fit the socket's buffer at once.
    if (whole <= kWrittenBackLimit) {
      if (!write_packet(writer, *p).ok()) std::abort();
      std::vector<std::uint8_t> written(whole);
      std::size_t got = 0;
      while (got < whole) {
        const ssize_t n = ::recv(written_end.get(), written.data() + got, whole - got, MSG_DONTWAIT);
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
      }
      if (std::memcmp(written.data(), data + at, whole) != 0) std::abort();
    }
    at += whole;
  }
}
