#include "wireguard/chacha20poly1305.h"

#include <cstring>

#include "base/secure.h"
#include "wireguard/chacha20_engines.h"

namespace wireguard::chacha20poly1305 {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

u64 load64(const std::uint8_t* p) { return u64(load32(p)) | u64(load32(p + 4)) << 32; }

void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void store64(std::uint8_t* p, u64 v) {
  store32(p, static_cast<std::uint32_t>(v));
  store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

void initState(std::uint32_t s[16], const Key& key, const std::uint8_t nonce[kNonceSize], std::uint32_t counter) {
  s[0] = 0x61707865;  // "expand 32-byte k"
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = key.w[i];
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = load32(nonce + 4 * i);
}

void xorStream(Engine e, std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
#if defined(__x86_64__)
  if (e == Engine::avx2) return detail::chachaAvx2(state, in, out, n);
  if (e == Engine::sse2) return detail::chachaSse2(state, in, out, n);
#endif
  (void)e;
  detail::chachaPortable(state, in, out, n);
}

// Poly1305 over whole 16-byte blocks, the accumulator in two 64-bit words
// and a few top bits (h = h0 + h1 2^64 + h2 2^128), reduced modulo
// 2^130 - 5 lazily: each step keeps h below about 2^131.
class Poly1305 {
 public:
  explicit Poly1305(const std::uint8_t key[32]) {
    r0_ = load64(key) & 0x0ffffffc0fffffffULL;
    r1_ = load64(key + 8) & 0x0ffffffc0ffffffcULL;
    // r1 is a multiple of 4, so r1 2^128 = (r1 / 4) 2^130 = 5 (r1 / 4).
    s1_ = r1_ + (r1_ >> 2);
    pad0_ = load64(key + 16);
    pad1_ = load64(key + 24);
  }
  ~Poly1305() { base::secureZero(this, sizeof *this); }
  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;

  // Whole blocks, each with the 2^128 bit set.
  void blocks(const std::uint8_t* p, std::size_t count) {
    u64 h0 = h0_, h1 = h1_, h2 = h2_;
    for (; count > 0; --count, p += 16) {
      // h += block
      u128 t = u128(h0) + load64(p);
      h0 = static_cast<u64>(t);
      t = u128(h1) + load64(p + 8) + static_cast<u64>(t >> 64);
      h1 = static_cast<u64>(t);
      h2 += 1 + static_cast<u64>(t >> 64);
      // h *= r, with the products at and above 2^130 folded back times 5.
      const u128 d0 = u128(h0) * r0_ + u128(h1) * s1_;
      u128 d1 = u128(h0) * r1_ + u128(h1) * r0_ + u128(h2) * s1_;
      u64 d2 = h2 * r0_;
      h0 = static_cast<u64>(d0);
      d1 += static_cast<u64>(d0 >> 64);
      h1 = static_cast<u64>(d1);
      d2 += static_cast<u64>(d1 >> 64);
      // Bits from 2^130 up, times 5, go back to the bottom.
      h2 = d2 & 3;
      const u64 c = (d2 & ~u64{3}) + (d2 >> 2);
      t = u128(h0) + c;
      h0 = static_cast<u64>(t);
      t = u128(h1) + static_cast<u64>(t >> 64);
      h1 = static_cast<u64>(t);
      h2 += static_cast<u64>(t >> 64);
    }
    h0_ = h0;
    h1_ = h1;
    h2_ = h2;
  }

  // Data padded with zeros to a whole number of blocks.
  void padded(const std::uint8_t* p, std::size_t n) {
    blocks(p, n / 16);
    if (n % 16 != 0) {
      std::uint8_t last[16] = {};
      std::memcpy(last, p + (n / 16) * 16, n % 16);
      blocks(last, 1);
    }
  }

  void finish(std::uint8_t tag[16]) {
    u64 h0 = h0_, h1 = h1_, h2 = h2_;
    // Fully reduce: h < 2^130 + small after one more fold, so h mod p is
    // h or h - p = h + 5 - 2^130; pick by the carry into bit 130.
    u64 c = (h2 >> 2) * 5;
    h2 &= 3;
    u128 t = u128(h0) + c;
    h0 = static_cast<u64>(t);
    t = u128(h1) + static_cast<u64>(t >> 64);
    h1 = static_cast<u64>(t);
    h2 += static_cast<u64>(t >> 64);

    t = u128(h0) + 5;
    const u64 g0 = static_cast<u64>(t);
    t = u128(h1) + static_cast<u64>(t >> 64);
    const u64 g1 = static_cast<u64>(t);
    const u64 g2 = h2 + static_cast<u64>(t >> 64);
    const u64 useG = 0 - (g2 >> 2);  // all ones when h >= p
    h0 = (h0 & ~useG) | (g0 & useG);
    h1 = (h1 & ~useG) | (g1 & useG);

    t = u128(h0) + pad0_;
    store64(tag, static_cast<u64>(t));
    store64(tag + 8, h1 + pad1_ + static_cast<u64>(t >> 64));
  }

 private:
  u64 r0_, r1_, s1_, pad0_, pad1_;
  u64 h0_ = 0, h1_ = 0, h2_ = 0;
};

// The tag over ad and ciphertext, with the one-time key from block 0.
void computeTag(const std::uint8_t polyKey[32], const std::uint8_t* ad, std::size_t adLen, const std::uint8_t* ct,
                std::size_t n, std::uint8_t tag[16]) {
  Poly1305 poly(polyKey);
  poly.padded(ad, adLen);
  poly.padded(ct, n);
  std::uint8_t lengths[16];
  store64(lengths, adLen);
  store64(lengths + 8, n);
  poly.blocks(lengths, 1);
  poly.finish(tag);
}

// What one message needs: the ChaCha20 state at block 1 and the Poly1305
// key from the first half of block 0. Wiped when the message is done.
struct MessageKeys {
  MessageKeys(const Key& key, const std::uint8_t nonce[kNonceSize]) {
    initState(state, key, nonce, 0);
    std::uint8_t block[64] = {};
    detail::chachaPortable(state, block, block, sizeof block);  // advances to block 1
    std::memcpy(polyKey, block, 32);
    base::secureZero(block, sizeof block);
  }
  ~MessageKeys() {
    base::secureZero(state, sizeof state);
    base::secureZero(polyKey, sizeof polyKey);
  }
  MessageKeys(const MessageKeys&) = delete;
  MessageKeys& operator=(const MessageKeys&) = delete;

  std::uint32_t state[16];
  std::uint8_t polyKey[32];
};

bool detectAvx2() {
#if defined(__x86_64__)
  return detail::cpuHasAvx2();
#else
  return false;
#endif
}

}  // namespace

namespace detail {

namespace {

inline std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

#define IRVO_QR(a, b, c, d)    \
  a += b, d = rotl(d ^ a, 16); \
  c += d, b = rotl(b ^ c, 12); \
  a += b, d = rotl(d ^ a, 8);  \
  c += d, b = rotl(b ^ c, 7)

}  // namespace

void rounds(std::uint32_t x[16]) {
  for (int i = 0; i < 10; ++i) {
    IRVO_QR(x[0], x[4], x[8], x[12]);
    IRVO_QR(x[1], x[5], x[9], x[13]);
    IRVO_QR(x[2], x[6], x[10], x[14]);
    IRVO_QR(x[3], x[7], x[11], x[15]);
    IRVO_QR(x[0], x[5], x[10], x[15]);
    IRVO_QR(x[1], x[6], x[11], x[12]);
    IRVO_QR(x[2], x[7], x[8], x[13]);
    IRVO_QR(x[3], x[4], x[9], x[14]);
  }
}

#undef IRVO_QR

namespace {

void block(const std::uint32_t in[16], std::uint8_t out[64]) {
  std::uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  rounds(x);
  for (int i = 0; i < 16; ++i) store32(out + 4 * i, x[i] + in[i]);
  base::secureZero(x, sizeof x);
}

}  // namespace

void chachaPortable(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::uint8_t ks[64];
  while (n > 0) {
    block(state, ks);
    ++state[12];
    const std::size_t take = n < 64 ? n : 64;
    for (std::size_t i = 0; i < take; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ ks[i]);
    in += take;
    out += take;
    n -= take;
  }
  base::secureZero(ks, sizeof ks);
}

}  // namespace detail

Engine bestEngine() {
  static const Engine best = detectAvx2() ? Engine::avx2
#if defined(__x86_64__)
                                          : Engine::sse2;
#else
                                          : Engine::portable;
#endif
  return best;
}

bool engineAvailable(Engine e) {
  switch (e) {
    case Engine::portable:
      return true;
    case Engine::sse2:
#if defined(__x86_64__)
      return true;
#else
      return false;
#endif
    case Engine::avx2:
      return detectAvx2();
  }
  return false;
}

const char* engineName(Engine e) {
  switch (e) {
    case Engine::portable:
      return "portable";
    case Engine::sse2:
      return "sse2";
    case Engine::avx2:
      return "avx2";
  }
  return "?";
}

void hchacha20(std::uint8_t out[kKeySize], const std::uint8_t key[kKeySize], const std::uint8_t nonce[16]) {
  // The ChaCha state with the 128-bit nonce where the counter and nonce
  // usually go; after the rounds (without the final addition) the first
  // and last rows form the subkey.
  std::uint32_t x[16];
  initState(x, loadKey(key), nonce + 4, load32(nonce));
  detail::rounds(x);
  for (int i = 0; i < 4; ++i) store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32(out + 16 + 4 * i, x[12 + i]);
  base::secureZero(x, sizeof x);
}

void poly1305Blocks(std::uint8_t tag[kTagSize], const std::uint8_t key[32], const std::uint8_t* blocks,
                    std::size_t count) {
  Poly1305 poly(key);
  poly.blocks(blocks, count);
  poly.finish(tag);
}

Key loadKey(const std::uint8_t key[kKeySize]) {
  Key k;
  for (int i = 0; i < 8; ++i) k.w[i] = load32(key + 4 * i);
  return k;
}

void xorKeyStream(Engine e, const Key& key, const std::uint8_t nonce[kNonceSize], std::uint32_t counter,
                  const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::uint32_t state[16];
  initState(state, key, nonce, counter);
  xorStream(e, state, in, out, n);
  base::secureZero(state, sizeof state);
}

void seal(Engine e, const Key& key, const std::uint8_t nonce[kNonceSize], const std::uint8_t* in, std::size_t n,
          const std::uint8_t* ad, std::size_t adLen, std::uint8_t* out) {
  MessageKeys m(key, nonce);
  xorStream(e, m.state, in, out, n);
  computeTag(m.polyKey, ad, adLen, out, n, out + n);
}

bool open(Engine e, const Key& key, const std::uint8_t nonce[kNonceSize], const std::uint8_t* in, std::size_t n,
          const std::uint8_t* ad, std::size_t adLen, std::uint8_t* out) {
  MessageKeys m(key, nonce);
  std::uint8_t tag[kTagSize];
  computeTag(m.polyKey, ad, adLen, in, n, tag);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kTagSize; ++i) diff |= static_cast<std::uint8_t>(tag[i] ^ in[n + i]);
  // Read back through a volatile so the comparison stays branch-free.
  volatile std::uint8_t bad = diff;
  const bool ok = bad == 0;
  if (ok) xorStream(e, m.state, in, out, n);
  return ok;
}

}  // namespace wireguard::chacha20poly1305
