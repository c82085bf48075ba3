// Random bytes from the library's generator (crypto/init.h must have set
// it up first).
#pragma once

#include <cstdint>
#include <span>

namespace crypto {

// Secret randomness (keys, cookie secrets, tokens).
void randomSecret(std::span<std::uint8_t> out);
// Non-secret randomness (session indices, nonces).
void randomNonce(std::span<std::uint8_t> out);

}  // namespace crypto
