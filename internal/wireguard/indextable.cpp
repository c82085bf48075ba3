#include "wireguard/indextable.h"

#include "crypto/random.h"

namespace wireguard {

namespace {

std::uint32_t randomU32() {
  std::uint8_t b[4];
  crypto::randomNonce(b);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

}  // namespace

std::uint32_t IndexTable::add(Peer* p, SessionPtr s) {
  std::lock_guard lk(mu_);
  for (;;) {
    std::uint32_t idx = randomU32();
    if (idx == 0 || entries_.contains(idx)) continue;
    entries_.emplace(idx, IndexEntry{p, std::move(s)});
    return idx;
  }
}

void IndexTable::set(std::uint32_t idx, Peer* p, SessionPtr s) {
  std::lock_guard lk(mu_);
  entries_[idx] = IndexEntry{p, std::move(s)};
}

void IndexTable::drop(std::uint32_t idx) {
  std::lock_guard lk(mu_);
  entries_.erase(idx);
}

std::optional<IndexEntry> IndexTable::find(std::uint32_t idx) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(idx);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace wireguard
