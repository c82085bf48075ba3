// ChaCha20-Poly1305 as a keyed object (the data path's and the
// handshake's AEAD), its one-shot forms, and XChaCha20-Poly1305.
//
// Functions return [[nodiscard]] bool: false for sizes that do not fit and
// for a forgery on open, never for the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/chacha20poly1305.h"
#include "crypto/secret.h"
#include "crypto/sizes.h"

namespace crypto {

using Bytes = std::span<const std::uint8_t>;

// ---- ChaCha20-Poly1305 ----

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

}  // namespace crypto
