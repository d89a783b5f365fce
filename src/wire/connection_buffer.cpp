/*
 * Maps and unmaps the anonymous private memory behind a connection's buffer.
 */
#include "wire/connection_buffer.h"

#include <sys/mman.h>

#include <cerrno>

namespace merovane {

Result<ConnectionBuffer> ConnectionBuffer::map(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return errno_error(errno);
  return ConnectionBuffer(static_cast<std::uint8_t*>(p), size);
}

void ConnectionBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  // With both fields back at empty, a repeated release unmaps nothing.
  data_ = nullptr;
  size_ = 0;
}

}  // namespace merovane
