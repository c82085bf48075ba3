#include "base/secure.h"

namespace base {

void secureZero(void* p, std::size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
  // Tell the compiler the memory is observed, so the stores stay.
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
