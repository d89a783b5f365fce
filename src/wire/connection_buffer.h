#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/result.h"

namespace merovane {

// The byte buffer of a connection's reader or writer, mapped straight from
// the kernel. Pages cost resident memory only once something is written into
// them, so a connection that has sent a few bytes holds a page, not the whole
// buffer; and a closed connection gives every page back at once instead of
// leaving it in an allocator arena of the thread that used it.
class ConnectionBuffer {
 public:
  ConnectionBuffer() = default;
  ConnectionBuffer(ConnectionBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ConnectionBuffer& operator=(ConnectionBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ConnectionBuffer(const ConnectionBuffer&) = delete;
  ConnectionBuffer& operator=(const ConnectionBuffer&) = delete;
  ~ConnectionBuffer() { release(); }

  // A buffer of `size` bytes (size > 0); fails with the system's error.
  static Result<ConnectionBuffer> map(std::size_t size);

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  ConnectionBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace merovane
