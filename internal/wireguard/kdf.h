// The protocol's HMAC (over BLAKE2s-256) and its key derivation, which
// chain the handshake's keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "wireguard/keys.h"

namespace wireguard {

// HMAC over BLAKE2s-256, over the concatenation of parts.
[[nodiscard]] bool hmac(std::span<std::uint8_t, kHashSize> out, std::span<const std::uint8_t> key,
                        std::initializer_list<std::span<const std::uint8_t>> parts);

// The protocol's key derivation: T0 = HMAC(key, input), T1 = HMAC(T0, 0x1),
// Ti = HMAC(T0, T(i-1) || i). Fills as many of out1..out3 as are given
// (out2/out3 may be null). Outputs may alias `chainingKey`.
[[nodiscard]] bool kdf(const Key& chainingKey, std::span<const std::uint8_t> input, Key* out1,
                       Key* out2 = nullptr, Key* out3 = nullptr);

}  // namespace wireguard
