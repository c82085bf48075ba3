#include "base/secure.h"

#include <cstring>

namespace base {

void secureZero(void* p, std::size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // Tell the compiler the memory is observed, so the stores stay. (A plain
  // memset, not a loop of volatile byte stores: the crypto code wipes
  // keystream and state on every packet.)
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

SharedBytes::SharedBytes(std::span<const std::uint8_t> bytes)
    : buf_(std::make_shared<Buffer>(bytes.begin(), bytes.end())) {}

void SharedBytes::wipe() const {
  if (buf_ && !buf_->empty()) secureZero(buf_->data(), buf_->size());
}

SharedBytes::Buffer::~Buffer() {
  if (!empty()) secureZero(data(), size());
}

}  // namespace base
