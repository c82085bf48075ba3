// The protocol's fixed numbers: message limits and timers.
#pragma once

#include <chrono>
#include <cstdint>

namespace wireguard {

// After this many messages under one session the initiator starts a new
// handshake; at the reject limit a session is no longer used at all, and a
// received counter at or beyond it is refused.
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
// How long a received cookie is used, and how often the secret behind the
// cookies we hand out changes.
inline constexpr std::chrono::seconds kCookieRefreshTime{120};

}  // namespace wireguard
