// A byte ring that grows on demand up to a fixed capacity: storage is
// committed only for bytes that were appended.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace netstack {

class ByteRing {
 public:
  explicit ByteRing(std::size_t maxCap) : maxCap_(maxCap) {}

  std::size_t size() const { return size_; }
  std::size_t maxCap() const { return maxCap_; }
  std::size_t space() const { return maxCap_ - size_; }

  // Copies n bytes starting off bytes into the readable part.
  void peek(std::size_t off, std::uint8_t* dst, std::size_t n) const {
    if (n == 0) return;
    std::size_t cap = buf_.size();
    std::size_t start = (head_ + off) % cap;
    std::size_t first = std::min(n, cap - start);
    std::memcpy(dst, buf_.data() + start, first);
    if (first < n) std::memcpy(dst + first, buf_.data(), n - first);
  }

  void consume(std::size_t n) {
    if (n == 0) return;
    size_ -= n;
    head_ = (head_ + n) % buf_.size();
  }

  // Drops the storage and everything in it.
  void release() {
    std::vector<std::uint8_t>().swap(buf_);
    head_ = size_ = 0;
  }

  // Appends n bytes; n must not exceed space().
  void append(const std::uint8_t* src, std::size_t n) {
    if (n == 0) return;
    reserve(size_ + n);
    std::size_t cap = buf_.size();
    std::size_t start = (head_ + size_) % cap;
    std::size_t first = std::min(n, cap - start);
    std::memcpy(buf_.data() + start, src, first);
    if (first < n) std::memcpy(buf_.data(), src + first, n - first);
    size_ += n;
  }

 private:
  // Grows the storage so that `need` bytes from the head fit, keeping
  // their order.
  void reserve(std::size_t need) {
    std::size_t cap = buf_.size();
    if (need <= cap) return;
    std::size_t next = std::max<std::size_t>(cap * 2, 16384);
    while (next < need) next *= 2;
    next = std::min(next, maxCap_);
    std::vector<std::uint8_t> grown(next);
    if (cap > 0) {
      std::memcpy(grown.data(), buf_.data() + head_, cap - head_);
      std::memcpy(grown.data() + (cap - head_), buf_.data(), head_);
    }
    buf_.swap(grown);
    head_ = 0;
  }

  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t maxCap_;
};

}  // namespace netstack
