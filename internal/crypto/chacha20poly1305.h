// ChaCha20-Poly1305 (the AEAD of RFC 8439) written here, in five engines:
// portable C++, SSE2 (four blocks at once, every x86-64 CPU), AVX2 (eight
// blocks at once), AVX-512 (sixteen blocks at once, which may belong to two
// messages) and AVX-512 with IFMA (the same ChaCha20, Poly1305 with 52-bit
// multiply-adds); each is chosen at run time when the CPU has its
// instructions. The wide engines also run Poly1305 over several blocks at
// once.
// Poly1305 uses 64-bit limbs. Everything is constant time: nothing branches
// on or indexes memory by a key, a keystream or a tag.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/sizes.h"

namespace crypto::chacha20poly1305 {

enum class Engine { portable, sse2, avx2, avx512, avx512ifma };
inline constexpr Engine kAllEngines[] = {Engine::portable, Engine::sse2, Engine::avx2, Engine::avx512,
                                         Engine::avx512ifma};

// The fastest engine this CPU runs (decided once per process).
Engine bestEngine();
bool engineAvailable(Engine e);
const char* engineName(Engine e);

// The key as the eight little-endian words ChaCha20 reads.
struct Key {
  std::uint32_t w[8];
};
Key loadKey(const std::uint8_t key[kKeySize]);

// Writes the n-byte ciphertext and then the tag to out (n + kTagSize
// bytes). out may equal in (in place); any other overlap is not allowed.
void seal(Engine e, const Key& key, const std::uint8_t nonce[kNonceSize], const std::uint8_t* in, std::size_t n,
          const std::uint8_t* ad, std::size_t adLen, std::uint8_t* out);

// Checks the tag after the n ciphertext bytes of in, and only then writes
// the n plaintext bytes to out (which may equal in). False on a bad tag,
// with out untouched.
[[nodiscard]] bool open(Engine e, const Key& key, const std::uint8_t nonce[kNonceSize], const std::uint8_t* in,
                        std::size_t n, const std::uint8_t* ad, std::size_t adLen, std::uint8_t* out);

// One of two messages given together, with no additional data: its nonce,
// its n input bytes, and out, each as for seal() and open() above. The
// two must not overlap each other.
struct Message {
  const std::uint8_t* nonce;
  const std::uint8_t* in;
  std::size_t n;
  std::uint8_t* out;
};
// Two messages under one key, each as seal() or open() (ok[i] whether
// message i authenticated); the AVX-512 engines run the two side by side.
void sealTwo(Engine e, const Key& key, const Message& a, const Message& b);
void openTwo(Engine e, const Key& key, const Message& a, const Message& b, bool ok[2]);

// The HChaCha20 subkey of a key and the first 16 bytes of an extended
// (XChaCha20) nonce.
void hchacha20(std::uint8_t out[kKeySize], const std::uint8_t key[kKeySize], const std::uint8_t nonce[16]);

// Poly1305 of `count` whole 16-byte blocks (the only kind the AEAD feeds
// it), as the AEAD computes it with engine e (the wide engines take long
// runs four or eight blocks at a time). Exposed for tests of the
// reduction and for the benchmark.
void poly1305Blocks(Engine e, std::uint8_t tag[kTagSize], const std::uint8_t key[32], const std::uint8_t* blocks,
                    std::size_t count);

// ChaCha20 itself: XORs n bytes of keystream from block `counter` on.
// Exposed for tests that compare the engines with each other.
void xorKeyStream(Engine e, const Key& key, const std::uint8_t nonce[kNonceSize], std::uint32_t counter,
                  const std::uint8_t* in, std::uint8_t* out, std::size_t n);

}  // namespace crypto::chacha20poly1305
