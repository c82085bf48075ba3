// X25519 (Curve25519 Diffie-Hellman) in portable C++ with 64-bit limbs.
//
// Constant time: no branch and no memory index depends on the scalar or
// the point. The scalar is clamped here and the top bit of the point is
// ignored, so any 32 bytes are valid input. The caller decides what to do
// with an all-zero result (a low-order point).
#pragma once

#include <cstdint>

namespace wireguard::x25519 {

inline constexpr int kSize = 32;

// out = scalar * point (u-coordinates, little-endian).
void scalarMult(std::uint8_t out[kSize], const std::uint8_t scalar[kSize], const std::uint8_t point[kSize]);

// out = scalar * 9, the public key of a private scalar.
void scalarMultBase(std::uint8_t out[kSize], const std::uint8_t scalar[kSize]);

}  // namespace wireguard::x25519
