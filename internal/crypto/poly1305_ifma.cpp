// Poly1305 on eight blocks at once with AVX-512 IFMA (this file is
// compiled with -mavx512f -mavx512ifma and, like the other kernel files,
// holds nothing but its kernel).
//
// Each 64-bit lane carries one accumulator in three limbs of 44, 44 and
// 42 bits (h = h0 + h1 2^44 + h2 2^88). The 52-bit multiply-add
// instructions give the low and the high 52 bits of each limb product, so
// a product of two numbers below 2^52 costs two instructions and no
// splitting. Limb products at 2^132 and above come back times 20 (2^132 =
// 4 2^130 = 20 modulo 2^130 - 5). The lanes are arranged as in the
// AVX-512F kernel: lane j takes blocks j, j+8, ..., times r^8 after each
// and times r^(8-j) after its last; two vectors take sixteen blocks a step
// with r^16. Each step waits for the last one's multiply, so two messages
// can run side by side in the time of one.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace crypto::chacha20poly1305::detail {

namespace {

using V = __m512i;

inline V mask44() { return _mm512_set1_epi64((std::uint64_t{1} << 44) - 1); }
inline V mask42() { return _mm512_set1_epi64((std::uint64_t{1} << 42) - 1); }

inline V times20(V v) { return _mm512_add_epi64(_mm512_slli_epi64(v, 4), _mm512_slli_epi64(v, 2)); }

// A multiplier: r in limbs and s = 20 r for limbs 1 and 2.
struct Mul {
  V r[3], s1, s2;
  void setS() {
    s1 = times20(r[1]);
    s2 = times20(r[2]);
  }
};

// h = h * m.r modulo 2^130 - 5, lane by lane. Every input limb must be
// below 2^52; the limbs of the result are below 2^44, 2^44 (plus a
// little) and 2^42.
inline void multiply(V h[3], const Mul& m) {
  const V z = _mm512_setzero_si512();
  auto lo = [](V acc, V a, V b) { return _mm512_madd52lo_epu64(acc, a, b); };
  auto hi = [](V acc, V a, V b) { return _mm512_madd52hi_epu64(acc, a, b); };
  // d_k = lo_k + 2^52 hi_k at limb k.
  const V lo0 = lo(lo(lo(z, h[0], m.r[0]), h[1], m.s2), h[2], m.s1);
  const V hi0 = hi(hi(hi(z, h[0], m.r[0]), h[1], m.s2), h[2], m.s1);
  const V lo1 = lo(lo(lo(z, h[0], m.r[1]), h[1], m.r[0]), h[2], m.s2);
  const V hi1 = hi(hi(hi(z, h[0], m.r[1]), h[1], m.r[0]), h[2], m.s2);
  const V lo2 = lo(lo(lo(z, h[0], m.r[2]), h[1], m.r[1]), h[2], m.r[0]);
  const V hi2 = hi(hi(hi(z, h[0], m.r[2]), h[1], m.r[1]), h[2], m.r[0]);
  // 2^52 at limb k is 2^8 at limb k + 1; above limb 2 it wraps to limb 0
  // times 20 (2^8 2^132 = 2^8 20).
  V c0 = _mm512_add_epi64(lo0, times20(_mm512_slli_epi64(hi2, 8)));
  V c1 = _mm512_add_epi64(lo1, _mm512_slli_epi64(hi0, 8));
  V c2 = _mm512_add_epi64(lo2, _mm512_slli_epi64(hi1, 8));
  const V m44 = mask44();
  c1 = _mm512_add_epi64(c1, _mm512_srli_epi64(c0, 44));
  c0 = _mm512_and_si512(c0, m44);
  c2 = _mm512_add_epi64(c2, _mm512_srli_epi64(c1, 44));
  c1 = _mm512_and_si512(c1, m44);
  // Bits from 2^130 up come back times 5.
  const V top = _mm512_srli_epi64(c2, 42);
  c2 = _mm512_and_si512(c2, mask42());
  c0 = _mm512_add_epi64(c0, _mm512_add_epi64(top, _mm512_slli_epi64(top, 2)));
  c1 = _mm512_add_epi64(c1, _mm512_srli_epi64(c0, 44));
  c0 = _mm512_and_si512(c0, m44);
  h[0] = c0, h[1] = c1, h[2] = c2;
}

// Adds eight message blocks (128 bytes), block j to lane j, each with its
// 2^128 bit (bit 40 of limb 2).
inline void addBlocks(V h[3], const std::uint8_t* p) {
  const V a = _mm512_loadu_si512(p);
  const V b = _mm512_loadu_si512(p + 64);
  const V lo = _mm512_permutex2var_epi64(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
  const V hi = _mm512_permutex2var_epi64(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b);
  const V m44 = mask44();
  h[0] = _mm512_add_epi64(h[0], _mm512_and_si512(lo, m44));
  h[1] = _mm512_add_epi64(h[1], _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44));
  h[2] = _mm512_add_epi64(h[2], _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(std::uint64_t{1} << 40)));
}

inline V broadcastLane0(V v) { return _mm512_permutexvar_epi64(_mm512_setzero_si512(), v); }

inline Mul broadcastLane0(const Mul& m) {
  Mul b;
  for (int i = 0; i < 3; ++i) b.r[i] = broadcastLane0(m.r[i]);
  b.setS();
  return b;
}

inline void spread(const std::uint64_t h[3], V acc[3]) {
  for (int i = 0; i < 3; ++i) acc[i] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(h[i]));
}

inline void collapse(const V acc[3], std::uint64_t h[3]) {
  for (int i = 0; i < 3; ++i) h[i] += static_cast<std::uint64_t>(_mm512_reduce_add_epi64(acc[i]));
}

}  // namespace

namespace {

// One message's run of blocks through the kernel. Pairs of eight blocks go
// to two accumulators: a takes blocks 0-7 of every sixteen, times r^16 and
// at the end r^16 .. r^9; b takes blocks 8-15, and at the end r^8 .. r^1.
// An odd number of eight-block runs starts with b alone (a stays zero),
// so every step after the first is a whole pair.
struct Stream {
  Mul low, high, r16;  // r^8 .. r^1, r^16 .. r^9, r^16 in every lane
  V a[3], b[3];
  const std::uint8_t* p;
  std::size_t steps;

  // h joins the first block, in lane 0.
  void start(const std::uint64_t h[3], const std::uint64_t powers[4][3], const std::uint8_t* blocks,
             std::size_t octs) {
    // low: lane j holds r^(8-j): (r^4 .. r^1) twice, the first half times r^4.
    Mul byR4;
    for (int i = 0; i < 3; ++i) {
      const auto w = [&](int k) { return static_cast<long long>(powers[k][i]); };
      low.r[i] = _mm512_set_epi64(w(0), w(1), w(2), w(3), w(0), w(1), w(2), w(3));
      byR4.r[i] = _mm512_set_epi64(i == 0, i == 0, i == 0, i == 0, w(3), w(3), w(3), w(3));
    }
    byR4.setS();
    multiply(low.r, byR4);
    low.setS();
    high = low;
    multiply(high.r, broadcastLane0(low));
    high.setS();
    r16 = broadcastLane0(high);
    for (int i = 0; i < 3; ++i) a[i] = b[i] = _mm512_setzero_si512();
    if (octs % 2 == 1) {
      spread(h, b);
      addBlocks(b, blocks);
      p = blocks + 128;
    } else {
      spread(h, a);
      addBlocks(a, blocks);
      addBlocks(b, blocks + 128);
      p = blocks + 256;
    }
    steps = (octs + 1) / 2;
  }

  void step() {
    multiply(a, r16);
    multiply(b, r16);
    addBlocks(a, p);
    addBlocks(b, p + 128);
    p += 256;
  }

  void finish(std::uint64_t h[3]) {
    multiply(a, high);
    multiply(b, low);
    for (int i = 0; i < 3; ++i) h[i] = 0;
    collapse(a, h);
    collapse(b, h);
  }
};

}  // namespace

void poly1305Ifma(std::uint64_t h[3], const std::uint64_t powers[4][3], const std::uint8_t* p, std::size_t octs) {
  Stream s;
  s.start(h, powers, p, octs);
  for (std::size_t k = 1; k < s.steps; ++k) s.step();
  s.finish(h);
}

void poly1305IfmaTwo(std::uint64_t h0[3], const std::uint64_t powers0[4][3], const std::uint8_t* p0, std::size_t octs0,
                     std::uint64_t h1[3], const std::uint64_t powers1[4][3], const std::uint8_t* p1,
                     std::size_t octs1) {
  // The two messages' steps side by side: each step waits on its own last
  // one, so the CPU runs the other message's meanwhile.
  Stream s0, s1;
  s0.start(h0, powers0, p0, octs0);
  s1.start(h1, powers1, p1, octs1);
  std::size_t k = 1;
  for (; k < s0.steps && k < s1.steps; ++k) {
    s0.step();
    s1.step();
  }
  for (std::size_t k0 = k; k0 < s0.steps; ++k0) s0.step();
  for (std::size_t k1 = k; k1 < s1.steps; ++k1) s1.step();
  s0.finish(h0);
  s1.finish(h1);
}

}  // namespace crypto::chacha20poly1305::detail

#endif
