// The protocol's message limits (its timers are in timers.h, the cookie's
// lifetime in cookie.h).
#pragma once

#include <cstdint>

namespace wireguard {

// After this many messages under one session the initiator starts a new
// handshake; at the reject limit a session is no longer used at all, and a
// received counter at or beyond it is refused.
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

}  // namespace wireguard
