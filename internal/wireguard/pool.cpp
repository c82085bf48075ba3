#include "wireguard/pool.h"

#include "base/secure.h"
#include "wireguard/messages.h"

namespace wireguard {

namespace {

// Free buffers kept for reuse.
constexpr std::size_t kMaxPooled = 1024;

}  // namespace

BufferPtr BufferPool::get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      BufferPtr b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique<Buffer>(size_);
}

void BufferPool::put(BufferPtr b) {
  if (!b) return;
  // Staged packets are plaintext that the device was asked to protect.
  base::secureZero(b->bytes.data(), kTransportHeaderSize + b->len);
  b->len = 0;
  std::lock_guard lk(mu_);
  if (free_.size() < kMaxPooled) free_.push_back(std::move(b));
}

}  // namespace wireguard
