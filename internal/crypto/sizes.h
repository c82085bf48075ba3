// The sizes of ChaCha20-Poly1305's key, nonces and tag, which are also
// the sizes of X25519's scalars and points and of the protocol's keys.
#pragma once

#include <cstddef>

namespace crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
// XChaCha20-Poly1305's extended nonce.
inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

}  // namespace crypto
