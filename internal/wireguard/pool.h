// The device's packet buffers: each holds one packet of the TUN device
// sealed in place. Buffers are made once and then recycled, so a steady
// stream of staged packets allocates nothing. Private to the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace wireguard {

struct Buffer {
  explicit Buffer(std::size_t size) : bytes(size) {}
  std::vector<std::uint8_t> bytes;
  std::size_t len = 0;  // plaintext bytes at kTransportHeaderSize
};
using BufferPtr = std::unique_ptr<Buffer>;

class BufferPool {
 public:
  explicit BufferPool(std::size_t size) : size_(size) {}
  BufferPtr get();
  // Wipes the buffer's packet and keeps the buffer for reuse (up to a
  // limit; beyond it the buffer is freed).
  void put(BufferPtr b);
  std::size_t bufferSize() const { return size_; }

 private:
  std::size_t size_;
  std::mutex mu_;
  std::vector<BufferPtr> free_;
};

}  // namespace wireguard
