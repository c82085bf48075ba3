// The cryptographic seam: every primitive the protocol uses, behind small
// functions, so the handshake and the data path do not depend on where each
// primitive comes from. X25519, ChaCha20-Poly1305 and BLAKE2s are our own
// (x25519.h, chacha20poly1305.h, blake2s.h); randomness comes from
// libgcrypt.
//
// Functions that can fail inside the library return [[nodiscard]] bool;
// failure there means the library is unusable (not initialised, out of
// memory), never a property of the input, except for x25519 (a low-order
// point yields the all-zero result) and the AEAD open functions (forgery).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "wireguard/chacha20poly1305.h"
#include "wireguard/keys.h"

namespace wireguard::crypto {

using Bytes = std::span<const std::uint8_t>;
using Parts = std::initializer_list<Bytes>;

// ---- X25519 ----

// A fresh private key from the strong random source, clamped.
Key newPrivateKey();
// The public key of a private key (scalar times the base point).
[[nodiscard]] bool publicKey(PublicKey& out, const Key& privateKey);
// The shared secret of a private key and a public key. False when the
// library fails or the result is all zero (a low-order public key), in
// which case `shared` is zero.
[[nodiscard]] bool x25519(Key& shared, const Key& privateKey, const PublicKey& publicKey);

// ---- BLAKE2s ----

// BLAKE2s with an output of 16 or 32 bytes (out.size()), keyed when `key`
// is not empty (at most 32 bytes), over the concatenation of `parts`.
[[nodiscard]] bool blake2s(std::span<std::uint8_t> out, Bytes key, Parts parts);

// HMAC over BLAKE2s-256 (the protocol's HMAC), over the concatenation of parts.
[[nodiscard]] bool hmac(std::span<std::uint8_t, kHashSize> out, Bytes key, Parts parts);

// The protocol's key derivation: T0 = HMAC(key, input), T1 = HMAC(T0, 0x1),
// Ti = HMAC(T0, T(i-1) || i). Fills as many of out1..out3 as are given
// (out2/out3 may be null). Outputs may alias `chainingKey`.
[[nodiscard]] bool kdf(const Key& chainingKey, Bytes input, Key* out1, Key* out2 = nullptr,
                       Key* out3 = nullptr);

// ---- ChaCha20-Poly1305 ----

inline constexpr std::size_t kNonceSize = 12;

// One key, reused for many messages; the nonce is given per message.
// Sealing and opening do not change the object, but setKey does: share one
// between threads only while nobody sets its key.
class Aead {
 public:
  Aead();
  explicit Aead(chacha20poly1305::Engine engine);
  ~Aead();
  Aead(Aead&& o) noexcept;
  Aead& operator=(Aead&& o) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  [[nodiscard]] bool setKey(std::span<const std::uint8_t, kKeySize> key);
  bool hasKey() const { return keyed_; }

  // out.size() must be plaintext.size() + kTagSize; out may start at
  // plaintext.data() (in place).
  [[nodiscard]] bool seal(std::span<const std::uint8_t, kNonceSize> nonce, Bytes plaintext, Bytes ad,
                          std::span<std::uint8_t> out) const;
  // out.size() must be ciphertext.size() - kTagSize; in place allowed. On a
  // bad tag the output is zeroed and false returned.
  // Both use the fastest engine of this CPU; the one given to the
  // constructor in tests that compare engines.
  [[nodiscard]] bool open(std::span<const std::uint8_t, kNonceSize> nonce, Bytes ciphertext, Bytes ad,
                          std::span<std::uint8_t> out) const;

  // The protocol's nonce: 32 zero bits, then the 64-bit counter little-endian.
  [[nodiscard]] bool seal(std::uint64_t counter, Bytes plaintext, Bytes ad, std::span<std::uint8_t> out) const;
  [[nodiscard]] bool open(std::uint64_t counter, Bytes ciphertext, Bytes ad, std::span<std::uint8_t> out) const;

  // Two messages at once, each as seal(counter, in, {}, out) or
  // open(counter, in, {}, out) above, ok[i] telling how message i went; the
  // AVX-512 engines run the two side by side. The two must not overlap.
  struct Message {
    std::uint64_t counter;
    Bytes in;
    std::span<std::uint8_t> out;
  };
  void sealTwo(const Message& a, const Message& b, bool ok[2]) const;
  void openTwo(const Message& a, const Message& b, bool ok[2]) const;

 private:
  bool sealable(Bytes plaintext, std::span<std::uint8_t> out) const;
  bool openable(Bytes ciphertext, std::span<std::uint8_t> out) const;
  void close();
  chacha20poly1305::Engine engine_;
  chacha20poly1305::Key key_{};
  bool keyed_ = false;
};

// One-shot forms with a counter nonce, for the handshake.
[[nodiscard]] bool seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes ad,
                        std::span<std::uint8_t> out);
[[nodiscard]] bool open(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes ad,
                        std::span<std::uint8_t> out);

// ---- XChaCha20-Poly1305 (cookie replies) ----

// The HChaCha20 subkey of a key and the first 16 bytes of an extended nonce.
void hchacha20(std::span<std::uint8_t, kKeySize> out, std::span<const std::uint8_t, kKeySize> key,
               std::span<const std::uint8_t, 16> nonce);

[[nodiscard]] bool xseal(std::span<const std::uint8_t, kKeySize> key,
                         std::span<const std::uint8_t, kXNonceSize> nonce, Bytes plaintext, Bytes ad,
                         std::span<std::uint8_t> out);
[[nodiscard]] bool xopen(std::span<const std::uint8_t, kKeySize> key,
                         std::span<const std::uint8_t, kXNonceSize> nonce, Bytes ciphertext, Bytes ad,
                         std::span<std::uint8_t> out);

// ---- Randomness ----

// Secret randomness (keys, cookie secrets).
void randomSecret(std::span<std::uint8_t> out);
// Non-secret randomness (session indices, nonces).
void randomNonce(std::span<std::uint8_t> out);

}  // namespace wireguard::crypto
