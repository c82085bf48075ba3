#include "wireguard/ratelimiter.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace wireguard {

namespace {

using namespace std::chrono_literals;

// Handshakes a source address may have handled per second under load,
// and the burst it may use at once.
constexpr double kHandshakesPerSecond = 20;
constexpr double kHandshakeBurst = 5;

}  // namespace

bool RateLimiter::allow(const base::IPAddr& addr, MonoTime now) {
  if (++sinceSweep_ >= 1024) sweep(now);
  auto& b = buckets_[addr.bytes()];
  if (b.last == MonoTime{}) {
    b.tokens = kHandshakeBurst;
  } else {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    if (elapsed > 0) b.tokens = std::min(kHandshakeBurst, b.tokens + elapsed * kHandshakesPerSecond);
  }
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void RateLimiter::sweep(MonoTime now) {
  sinceSweep_ = 0;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it = now - it->second.last > 1s ? buckets_.erase(it) : std::next(it);
  }
}

}  // namespace wireguard
