// X25519 (Curve25519 Diffie-Hellman) in portable C++ with 64-bit limbs.
//
// Constant time: no branch and no memory index depends on the scalar or
// the point. The scalar is clamped here and the top bit of the point is
// ignored, so any 32 bytes are valid input. The caller decides what to do
// with an all-zero result (a low-order point).
#pragma once

#include <array>
#include <cstdint>

#include "crypto/secret.h"
#include "crypto/sizes.h"

namespace crypto {

// A public key. A plain array, so that it can serve as a map key.
using PublicKey = std::array<std::uint8_t, kKeySize>;

}  // namespace crypto

namespace crypto::x25519 {

// out = scalar * point (u-coordinates, little-endian).
void scalarMult(std::uint8_t out[kKeySize], const std::uint8_t scalar[kKeySize], const std::uint8_t point[kKeySize]);

// out = scalar * 9, the public key of a private scalar.
void scalarMultBase(std::uint8_t out[kKeySize], const std::uint8_t scalar[kKeySize]);

// Clamps 32 random bytes into a private scalar (the form every private
// key is stored in).
void clamp(std::span<std::uint8_t, kKeySize> key);

// A fresh private key from the strong random source, clamped.
Key newPrivateKey();
// The public key of a private key (scalar times the base point). False
// when the result is all zero.
[[nodiscard]] bool publicKey(PublicKey& out, const Key& privateKey);
// The shared secret of a private key and a public key. False when the
// result is all zero (a low-order public key), in which case `shared` is
// zero.
[[nodiscard]] bool sharedSecret(Key& shared, const Key& privateKey, const PublicKey& publicKey);

}  // namespace crypto::x25519
