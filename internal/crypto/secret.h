// Fixed-size secret byte strings for keys. Secret material lives in
// SecretBytes, which wipes itself when dropped (and when overwritten), so a
// key never lingers in freed memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/secure.h"
#include "crypto/constant_time.h"
#include "crypto/sizes.h"

namespace crypto {

// Secret bytes, wiped on destruction and before being overwritten.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> b) { assign(b); }
  SecretBytes(const SecretBytes& o) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) b_ = o.b_;
    return *this;
  }
  ~SecretBytes() { wipe(); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(b_); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(b_); }
  std::uint8_t& operator[](std::size_t i) { return b_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return b_[i]; }

  void assign(std::span<const std::uint8_t, N> b) {
    for (std::size_t i = 0; i < N; ++i) b_[i] = b[i];
  }
  void wipe() { base::secureZero(b_.data(), N); }
  bool isZero() const { return isAllZero(b_); }

  // Constant time.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return constantTimeEqual(a.b_, b.b_);
  }

 private:
  std::array<std::uint8_t, N> b_{};
};

// A private key, chaining key, session key or preshared key.
using Key = SecretBytes<kKeySize>;

}  // namespace crypto
