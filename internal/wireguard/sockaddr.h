// Conversions between our addresses and the socket API's, shared by the
// POSIX and the Windows UDP binds. Include the platform's socket headers
// before this one.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/netip.h"

namespace wireguard::sockaddrs {

// The sender of a datagram; an empty address for a family we do not use.
inline base::AddrPort fromStorage(const sockaddr_storage& ss) {
  base::AddrPort ap;
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sa->sin_addr);
    ap.addr = base::IPAddr::v4(b[0], b[1], b[2], b[3]);
    ap.port = ntohs(sa->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &sa->sin6_addr, 16);
    ap.addr = base::IPAddr::v6(b, sa->sin6_scope_id ? std::to_string(sa->sin6_scope_id) : std::string());
    ap.port = ntohs(sa->sin6_port);
  }
  return ap;
}

// Fills `ss` for a destination (IPv4-mapped addresses go as IPv4) with the
// given IPv6 scope; gives the length, 0 when the address is unset.
inline int toStorage(const base::AddrPort& to, std::uint32_t scope, sockaddr_storage& ss) {
  ss = sockaddr_storage{};
  const base::IPAddr addr = to.addr.unmap();
  if (addr.is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(to.port);
    std::memcpy(&sa->sin_addr, addr.bytes().data(), 4);
    return static_cast<int>(sizeof *sa);
  }
  if (addr.is6()) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(to.port);
    std::memcpy(&sa->sin6_addr, addr.bytes().data(), 16);
    sa->sin6_scope_id = scope;
    return static_cast<int>(sizeof *sa);
  }
  return 0;
}

}  // namespace wireguard::sockaddrs
