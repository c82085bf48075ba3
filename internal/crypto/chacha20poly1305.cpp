#include "crypto/chacha20poly1305.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/cpu.h"
#include "base/secure.h"
#include "crypto/chacha20_engines.h"

namespace crypto::chacha20poly1305 {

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

#if defined(__x86_64__)
// The engines whose ChaCha20 runs as sixteen lanes on 512-bit vectors (they
// differ in their Poly1305).
bool avx512Engine(Engine e) { return e == Engine::avx512 || e == Engine::avx512ifma; }
#endif

void xorStream(Engine e, std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
#if defined(__x86_64__)
  if (avx512Engine(e)) return detail::chachaAvx512(state, in, out, n);
  if (e == Engine::avx2) return detail::chachaAvx2(state, in, out, n);
  if (e == Engine::sse2) return detail::chachaSse2(state, in, out, n);
#endif
  (void)e;
  detail::chachaPortable(state, in, out, n);
}

// Field elements modulo 2^130 - 5 as five 26-bit limbs (the form the AVX2
// and AVX-512F kernels work in), from and to two 64-bit words and a few
// top bits.
void toLimbs(u64 h0, u64 h1, u64 h2, u64 l[5]) {
  constexpr u64 m = (u64{1} << 26) - 1;
  l[0] = h0 & m;
  l[1] = (h0 >> 26) & m;
  l[2] = ((h0 >> 52) | (h1 << 12)) & m;
  l[3] = (h1 >> 14) & m;
  l[4] = (h1 >> 40) | (h2 << 24);
}

// Folds the bits of h from 2^130 up back in, times 5 (2^130 = 5 modulo
// p): afterwards h is below 2^130 plus a little.
void foldAbove130(u64& h0, u64& h1, u64& h2) {
  const u64 c = (h2 >> 2) * 5;
  h2 &= 3;
  u128 t = u128(h0) + c;
  h0 = static_cast<u64>(t);
  t = u128(h1) + static_cast<u64>(t >> 64);
  h1 = static_cast<u64>(t);
  h2 += static_cast<u64>(t >> 64);
}

// The same with limbs of 44, 44 and 42 bits (h2 small).
void toLimbs44(u64 h0, u64 h1, u64 h2, u64 l[3]) {
  constexpr u64 m = (u64{1} << 44) - 1;
  l[0] = h0 & m;
  l[1] = ((h0 >> 44) | (h1 << 20)) & m;
  l[2] = (h1 >> 24) | (h2 << 40);
}

// Limbs a few bits over 44 are fine; the result is below about 2^131.
void fromLimbs44(const u64 l[3], u64& h0, u64& h1, u64& h2) {
  u128 t = u128(l[0]) + (u128(l[1]) << 44);
  h0 = static_cast<u64>(t);
  t = (t >> 64) + (u128(l[2]) << 24);
  h1 = static_cast<u64>(t);
  h2 = static_cast<u64>(t >> 64);
  foldAbove130(h0, h1, h2);
}

// Limbs a little over 26 bits are fine; the result is below about 2^131.
void fromLimbs(const u64 l[5], u64& h0, u64& h1, u64& h2) {
  u128 t = u128(l[0]) + (u128(l[1]) << 26) + (u128(l[2]) << 52);
  h0 = static_cast<u64>(t);
  t = (t >> 64) + (u128(l[3]) << 14) + (u128(l[4]) << 40);
  h1 = static_cast<u64>(t);
  h2 = static_cast<u64>(t >> 64);
  foldAbove130(h0, h1, h2);
}

// Poly1305 over whole 16-byte blocks, the accumulator in two 64-bit words
// and a few top bits (h = h0 + h1 2^64 + h2 2^128), reduced modulo
// 2^130 - 5 lazily: each step keeps h below about 2^131. Long runs of
// blocks go four at a time through the AVX2 kernel or eight at a time
// through an AVX-512 one, as the caller chose (and the CPU has).
class Poly1305 {
 public:
  enum class Wide { none, avx2, avx512, ifma };
  // A run this long pays for the powers of r the kernels need.
  static constexpr std::size_t kWideBlocks = 16;

  Poly1305(const std::uint8_t key[32], Wide wide) : wide_(wide) {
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
#if defined(__x86_64__)
    if (wide_ != Wide::none && count >= kWideBlocks) {
      makePowers();
      const std::size_t lanes = wide_ == Wide::avx2 ? 4 : 8;
      const std::size_t runs = count / lanes;
      if (wide_ == Wide::ifma) {
        u64 limbs[3];
        toLimbs44(h0_, h1_, h2_, limbs);
        detail::poly1305Ifma(limbs, powers44_, p, runs);
        fromLimbs44(limbs, h0_, h1_, h2_);
        base::secureZero(limbs, sizeof limbs);
      } else {
        u64 limbs[5];
        toLimbs(h0_, h1_, h2_, limbs);
        if (wide_ == Wide::avx512) {
          detail::poly1305Avx512(limbs, powers_, p, runs);
        } else {
          detail::poly1305Avx2(limbs, powers_, p, runs);
        }
        fromLimbs(limbs, h0_, h1_, h2_);
        base::secureZero(limbs, sizeof limbs);
      }
      p += 16 * lanes * runs;
      count -= lanes * runs;
    }
#endif
    scalarBlocks(p, count);
  }

  // Whole blocks of two messages at once, each as its blocks() would take
  // them; with IFMA the kernel runs the two side by side.
  static void blocksTwo(Poly1305& x, const std::uint8_t* px, std::size_t cx, Poly1305& y, const std::uint8_t* py,
                        std::size_t cy) {
#if defined(__x86_64__)
    if (x.wide_ == Wide::ifma && y.wide_ == Wide::ifma && cx >= kWideBlocks && cy >= kWideBlocks) {
      x.makePowers();
      y.makePowers();
      u64 lx[3], ly[3];
      toLimbs44(x.h0_, x.h1_, x.h2_, lx);
      toLimbs44(y.h0_, y.h1_, y.h2_, ly);
      detail::poly1305IfmaTwo(lx, x.powers44_, px, cx / 8, ly, y.powers44_, py, cy / 8);
      fromLimbs44(lx, x.h0_, x.h1_, x.h2_);
      fromLimbs44(ly, y.h0_, y.h1_, y.h2_);
      base::secureZero(lx, sizeof lx);
      base::secureZero(ly, sizeof ly);
      x.scalarBlocks(px + 128 * (cx / 8), cx % 8);
      y.scalarBlocks(py + 128 * (cy / 8), cy % 8);
      return;
    }
#endif
    x.blocks(px, cx);
    y.blocks(py, cy);
  }

  void scalarBlocks(const std::uint8_t* p, std::size_t count) {
    u64 h0 = h0_, h1 = h1_, h2 = h2_;
    for (; count > 0; --count, p += 16) {
      // h += block
      u128 t = u128(h0) + load64(p);
      h0 = static_cast<u64>(t);
      t = u128(h1) + load64(p + 8) + static_cast<u64>(t >> 64);
      h1 = static_cast<u64>(t);
      h2 += 1 + static_cast<u64>(t >> 64);
      multiplyByR(h0, h1, h2);
    }
    h0_ = h0;
    h1_ = h1;
    h2_ = h2;
  }

  // Data padded with zeros to a whole number of blocks.
  void padded(const std::uint8_t* p, std::size_t n) {
    blocks(p, n / 16);
    lastPartial(p, n);
  }

  // The block that n bytes from p leave over at their end, if any, padded.
  void lastPartial(const std::uint8_t* p, std::size_t n) {
    if (n % 16 == 0) return;
    std::uint8_t last[16] = {};
    std::memcpy(last, p + (n / 16) * 16, n % 16);
    scalarBlocks(last, 1);
  }

  void finish(std::uint8_t tag[16]) {
    u64 h0 = h0_, h1 = h1_, h2 = h2_;
    // Fully reduce: h < 2^130 + small after one more fold, so h mod p is
    // h or h - p = h + 5 - 2^130; pick by the carry into bit 130.
    foldAbove130(h0, h1, h2);

    u128 t = u128(h0) + 5;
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
  // r^2 .. r^4 for the vector kernels, once per message, by the block
  // loop's multiply (a few 64-bit products each), reduced below 2^130 plus
  // a little for the limbs.
  void makePowers() {
    if (havePowers_) return;
    u64 rk[3] = {r0_, r1_, 0};
    for (int k = 0; k < 4; ++k) {
      if (k > 0) {
        multiplyByR(rk[0], rk[1], rk[2]);
        foldAbove130(rk[0], rk[1], rk[2]);
      }
      if (wide_ == Wide::ifma) {
        toLimbs44(rk[0], rk[1], rk[2], powers44_[k]);
      } else {
        toLimbs(rk[0], rk[1], rk[2], powers_[k]);
      }
    }
    base::secureZero(rk, sizeof rk);
    havePowers_ = true;
  }

  // h *= r (h2 small), with the products at and above 2^130 folded back
  // times 5; afterwards h is below about 2^131.
  void multiplyByR(u64& h0, u64& h1, u64& h2) const {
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
    u128 t = u128(h0) + c;
    h0 = static_cast<u64>(t);
    t = u128(h1) + static_cast<u64>(t >> 64);
    h1 = static_cast<u64>(t);
    h2 += static_cast<u64>(t >> 64);
  }

  u64 r0_, r1_, s1_, pad0_, pad1_;
  u64 h0_ = 0, h1_ = 0, h2_ = 0;
  Wide wide_;
  bool havePowers_ = false;
  // r, r^2, r^3, r^4 in the limbs of the chosen kernel: 26 bits, or 44,
  // 44 and 42 bits for the IFMA kernel.
  union {
    u64 powers_[4][5];
    u64 powers44_[4][3];
  };
};

// The wide ChaCha20 engines pair with the Poly1305 kernel of their
// instruction set (an engine is only used where the CPU has it).
Poly1305::Wide widePoly(Engine e) {
  if (e == Engine::avx512ifma) return Poly1305::Wide::ifma;
  if (e == Engine::avx512) return Poly1305::Wide::avx512;
  if (e == Engine::avx2) return Poly1305::Wide::avx2;
  return Poly1305::Wide::none;
}

// The end of a tag once the ciphertext's whole blocks are in: its last
// partial block, the block of lengths, and the final reduction.
void endTag(Poly1305& poly, std::size_t adLen, const std::uint8_t* ct, std::size_t n, std::uint8_t tag[16]) {
  poly.lastPartial(ct, n);
  std::uint8_t lengths[16];
  store64(lengths, adLen);
  store64(lengths + 8, n);
  poly.blocks(lengths, 1);
  poly.finish(tag);
}

// The tag over ad and ciphertext, with the one-time key from block 0.
void computeTag(Engine e, const std::uint8_t polyKey[32], const std::uint8_t* ad, std::size_t adLen,
                const std::uint8_t* ct, std::size_t n, std::uint8_t tag[16]) {
  Poly1305 poly(polyKey, widePoly(e));
  poly.padded(ad, adLen);
  poly.blocks(ct, n / 16);
  endTag(poly, adLen, ct, n, tag);
}

// The tags of two messages with no additional data, each as computeTag
// gives it, worked out side by side.
void computeTagsTwo(Engine e, const std::uint8_t* const polyKeys[2], const std::uint8_t* const ct[2],
                    const std::size_t n[2], std::uint8_t* const tags[2]) {
  Poly1305 x(polyKeys[0], widePoly(e)), y(polyKeys[1], widePoly(e));
  Poly1305::blocksTwo(x, ct[0], n[0] / 16, y, ct[1], n[1] / 16);
  endTag(x, 0, ct[0], n[0], tags[0]);
  endTag(y, 0, ct[1], n[1], tags[1]);
}

// What one message needs on the engines without AVX-512: the Poly1305 key
// (the first half of block 0) and the keystream for the message. Block 0
// comes from the engine's first run of blocks, together with the keystream
// for the start of the message (up to seven blocks), so a short message
// costs one run of the engine; for a message of one block or none, two
// single blocks cost less. Wiped when the message is done.
class MessageKeys {
 public:
  MessageKeys(Engine e, const Key& key, const std::uint8_t nonce[kNonceSize], std::size_t n) : engine_(e) {
    initState(state_, key, nonce, 0);
    static const std::uint8_t zeros[512] = {};
    std::size_t blocks = 1;
#if defined(__x86_64__)
    if (e == Engine::avx2 && n > 192) {
      detail::eightBlocksAvx2(state_, zeros, ks_);
      blocks = 8;
    } else if (e != Engine::portable && n > 64) {
      detail::fourBlocksSse2(state_, zeros, ks_);
      blocks = 4;
    }
#endif
    if (blocks == 1) {
      detail::chachaPortable(state_, zeros, ks_, 64);
    } else {
      state_[12] += static_cast<std::uint32_t>(blocks);
    }
    spare_ = 64 * (blocks - 1);
  }
  ~MessageKeys() {
    base::secureZero(state_, sizeof state_);
    base::secureZero(ks_, sizeof ks_);
  }
  MessageKeys(const MessageKeys&) = delete;
  MessageKeys& operator=(const MessageKeys&) = delete;

  const std::uint8_t* polyKey() const { return ks_; }

  // Encrypts or decrypts the message (n bytes, as given to the constructor).
  void xorMessage(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    const std::size_t first = n < spare_ ? n : spare_;
    detail::xorInto(out, in, ks_ + 64, first);
    xorStream(engine_, state_, in + first, out + first, n - first);
  }

 private:
  Engine engine_;
  std::uint32_t state_[16];
  alignas(64) std::uint8_t ks_[512];
  std::size_t spare_;
};

#if defined(__x86_64__)
// Sealing and opening on the AVX-512 engines, one message at a time or two
// under one key. A run of the kernel is sixteen lanes of one block each,
// and two messages may share it. The first run makes block 0 (the Poly1305
// key) and the start of each message: sixteen lanes for one message, eight
// each for two. The rest follows in runs of its own, or shared again when
// each rest fits in eight lanes. So two messages of up to 1,472 bytes cost
// three runs, where each alone costs two.
struct LaneJob {
  const Message* m = nullptr;
  std::uint32_t state[16];
  std::size_t first = 0;  // the message bytes the first run covers
  std::size_t kept = 0;   // the bytes of ks in use
  alignas(64) std::uint8_t polyKey[64];
  // Opening: the first run's keystream, kept until the tag checks.
  alignas(64) std::uint8_t ks[960];

  ~LaneJob() {
    base::secureZero(state, sizeof state);
    base::secureZero(polyKey, sizeof polyKey);
    base::secureZero(ks, kept);
  }
};

// Sealing XORs straight into each message; opening (`keep`) puts the
// keystream aside in `ks` instead.
void firstRun(const Key& key, LaneJob* const jobs[], std::size_t count, bool keep) {
  static const std::uint8_t zeros[960] = {};
  const unsigned lanes = count == 2 ? 8 : 16;
  detail::LaneRun runs[2];
  for (std::size_t i = 0; i < count; ++i) {
    LaneJob& j = *jobs[i];
    initState(j.state, key, j.m->nonce, 0);
    const std::size_t room = 64 * (lanes - 1);
    j.first = j.m->n < room ? j.m->n : room;
    if (keep) j.kept = j.first;
    runs[i] = keep ? detail::LaneRun{j.state, zeros, j.ks, j.first, j.polyKey}
                   : detail::LaneRun{j.state, j.m->in, j.m->out, j.first, j.polyKey};
  }
  detail::sixteenLanesAvx512(runs[0], runs[count - 1], lanes);
  for (std::size_t i = 0; i < count; ++i) jobs[i]->state[12] = lanes;
}

// Each message after its first run.
void restRuns(LaneJob* const jobs[], std::size_t count) {
  detail::LaneRun rest[2];
  for (std::size_t i = 0; i < count; ++i) {
    LaneJob& j = *jobs[i];
    rest[i] = {j.state, j.m->in + j.first, j.m->out + j.first, j.m->n - j.first, nullptr};
  }
  if (count == 2 && rest[0].n > 0 && rest[0].n <= 512 && rest[1].n > 0 && rest[1].n <= 512) {
    return detail::sixteenLanesAvx512(rest[0], rest[1], 8);
  }
  for (std::size_t i = 0; i < count; ++i) {
    detail::chachaAvx512(jobs[i]->state, rest[i].in, rest[i].out, rest[i].n);
  }
}
#endif

bool tagMatches(const std::uint8_t tag[kTagSize], const std::uint8_t* expected) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kTagSize; ++i) diff |= static_cast<std::uint8_t>(tag[i] ^ expected[i]);
  // Read back through a volatile so the comparison stays branch-free.
  volatile std::uint8_t bad = diff;
  return bad == 0;
}

#if defined(__x86_64__)
// The tags of the messages of sealLanes or openLanes (two come without
// additional data).
void laneTags(Engine e, const LaneJob j[], std::size_t count, const std::uint8_t* ad, std::size_t adLen,
              const std::uint8_t* const ct[], std::uint8_t* const tags[]) {
  if (count == 1) return computeTag(e, j[0].polyKey, ad, adLen, ct[0], j[0].m->n, tags[0]);
  const std::uint8_t* const keys[2] = {j[0].polyKey, j[1].polyKey};
  const std::size_t n[2] = {j[0].m->n, j[1].m->n};
  computeTagsTwo(e, keys, ct, n, tags);
}

void sealLanes(Engine e, const Key& key, const Message* m, std::size_t count, const std::uint8_t* ad,
               std::size_t adLen) {
  LaneJob j[2];
  LaneJob* const jobs[2] = {&j[0], &j[1]};
  for (std::size_t i = 0; i < count; ++i) j[i].m = &m[i];
  firstRun(key, jobs, count, false);
  restRuns(jobs, count);
  const std::uint8_t* ct[2];
  std::uint8_t* tags[2];
  for (std::size_t i = 0; i < count; ++i) {
    ct[i] = m[i].out;
    tags[i] = m[i].out + m[i].n;
  }
  laneTags(e, j, count, ad, adLen, ct, tags);
}

// Each message is written only once its tag has checked.
void openLanes(Engine e, const Key& key, const Message* m, std::size_t count, const std::uint8_t* ad,
               std::size_t adLen, bool ok[]) {
  LaneJob j[2];
  LaneJob* const jobs[2] = {&j[0], &j[1]};
  for (std::size_t i = 0; i < count; ++i) j[i].m = &m[i];
  firstRun(key, jobs, count, true);
  std::uint8_t tag[2][kTagSize];
  const std::uint8_t* ct[2];
  std::uint8_t* tags[2] = {tag[0], tag[1]};
  for (std::size_t i = 0; i < count; ++i) ct[i] = m[i].in;
  laneTags(e, j, count, ad, adLen, ct, tags);
  LaneJob* good[2];
  std::size_t live = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ok[i] = tagMatches(tag[i], m[i].in + m[i].n);
    if (!ok[i]) continue;
    detail::xorInto(m[i].out, m[i].in, j[i].ks, j[i].first);
    good[live++] = &j[i];
  }
  restRuns(good, live);
}
#endif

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

void xorInto(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(a, b));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, ks + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ ks[i]);
}

void chachaPortable(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::uint8_t ks[64];
  while (n > 0) {
    block(state, ks);
    ++state[12];
    const std::size_t take = n < 64 ? n : 64;
    xorInto(out, in, ks, take);
    in += take;
    out += take;
    n -= take;
  }
  base::secureZero(ks, sizeof ks);
}

}  // namespace detail

Engine bestEngine() {
#if defined(__x86_64__)
  static const Engine best = base::cpu::hasAvx512ifma() ? Engine::avx512ifma
                             : base::cpu::hasAvx512() ? Engine::avx512
                             : base::cpu::hasAvx2()     ? Engine::avx2
                                                        : Engine::sse2;
  return best;
#else
  return Engine::portable;
#endif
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
      return base::cpu::hasAvx2();
    case Engine::avx512:
      return base::cpu::hasAvx512();
    case Engine::avx512ifma:
      return base::cpu::hasAvx512ifma();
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
    case Engine::avx512:
      return "avx512vl";
    case Engine::avx512ifma:
      return "avx512ifma";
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

void poly1305Blocks(Engine e, std::uint8_t tag[kTagSize], const std::uint8_t key[32], const std::uint8_t* blocks,
                    std::size_t count) {
  Poly1305 poly(key, widePoly(e));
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
#if defined(__x86_64__)
  if (avx512Engine(e)) {
    const Message m{nonce, in, n, out};
    return sealLanes(e, key, &m, 1, ad, adLen);
  }
#endif
  MessageKeys m(e, key, nonce, n);
  m.xorMessage(in, out, n);
  computeTag(e, m.polyKey(), ad, adLen, out, n, out + n);
}

bool open(Engine e, const Key& key, const std::uint8_t nonce[kNonceSize], const std::uint8_t* in, std::size_t n,
          const std::uint8_t* ad, std::size_t adLen, std::uint8_t* out) {
#if defined(__x86_64__)
  if (avx512Engine(e)) {
    const Message m{nonce, in, n, out};
    bool ok = false;
    openLanes(e, key, &m, 1, ad, adLen, &ok);
    return ok;
  }
#endif
  MessageKeys m(e, key, nonce, n);
  std::uint8_t tag[kTagSize];
  computeTag(e, m.polyKey(), ad, adLen, in, n, tag);
  const bool ok = tagMatches(tag, in + n);
  if (ok) m.xorMessage(in, out, n);
  return ok;
}

void sealTwo(Engine e, const Key& key, const Message& a, const Message& b) {
#if defined(__x86_64__)
  if (avx512Engine(e)) {
    const Message m[2] = {a, b};
    return sealLanes(e, key, m, 2, nullptr, 0);
  }
#endif
  seal(e, key, a.nonce, a.in, a.n, nullptr, 0, a.out);
  seal(e, key, b.nonce, b.in, b.n, nullptr, 0, b.out);
}

void openTwo(Engine e, const Key& key, const Message& a, const Message& b, bool ok[2]) {
#if defined(__x86_64__)
  if (avx512Engine(e)) {
    const Message m[2] = {a, b};
    return openLanes(e, key, m, 2, nullptr, 0, ok);
  }
#endif
  ok[0] = open(e, key, a.nonce, a.in, a.n, nullptr, 0, a.out);
  ok[1] = open(e, key, b.nonce, b.in, b.n, nullptr, 0, b.out);
}

}  // namespace crypto::chacha20poly1305
