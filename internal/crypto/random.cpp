/*
 * Fills the caller's whole buffer from libgcrypt: strong generator for secrets, nonce generator
 * otherwise.
 */
#include "crypto/random.h"

#include <gcrypt.h>

namespace crypto {

void randomSecret(std::span<std::uint8_t> out) { gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM); }

void randomNonce(std::span<std::uint8_t> out) { gcry_create_nonce(out.data(), out.size()); }

}  // namespace crypto
