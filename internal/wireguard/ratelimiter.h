// Token buckets per source address, for the handshakes the device handles
// while under load. Private to the device; not thread-safe (the device
// uses it under its handshake lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "base/netip.h"
#include "wireguard/clock.h"

namespace wireguard {

class RateLimiter {
 public:
  // Whether a handshake from `addr` may be handled now; takes its token.
  bool allow(const base::IPAddr& addr, MonoTime now);

 private:
  struct Bucket {
    double tokens = 0;
    MonoTime last{};
  };
  void sweep(MonoTime now);
  // IPv4 addresses sit in the first four bytes, the rest zero, so they
  // cannot collide with IPv6 addresses that matter.
  std::map<std::array<std::uint8_t, 16>, Bucket> buckets_;
  std::size_t sinceSweep_ = 0;
};

}  // namespace wireguard
