// The protocol's names for its keys and fixed sizes. The keys and the
// AEAD's sizes are the crypto module's; the protocol adds its hash and MAC
// sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/blake2s.h"
#include "crypto/constant_time.h"
#include "crypto/secret.h"
#include "crypto/sizes.h"
#include "crypto/x25519.h"

namespace wireguard {

using crypto::constantTimeEqual;
using crypto::isAllZero;
using crypto::Key;
using crypto::kKeySize;
using crypto::kTagSize;
using crypto::kXNonceSize;
using crypto::PublicKey;
using crypto::SecretBytes;

// The protocol's hash, BLAKE2s-256.
inline constexpr std::size_t kHashSize = crypto::blake2s::kMaxDigestSize;
// mac1 and mac2.
inline constexpr std::size_t kMacSize = 16;
using Mac = std::array<std::uint8_t, kMacSize>;

}  // namespace wireguard
