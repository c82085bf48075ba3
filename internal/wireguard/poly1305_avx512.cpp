// Poly1305 on eight blocks at once with AVX-512F (this file is compiled
// with -mavx512f and, like the ChaCha20 kernels, holds nothing but its
// kernel). The arithmetic is the AVX2 kernel's on vectors twice as wide:
// each 64-bit lane carries one accumulator in five 26-bit limbs; lane j
// takes blocks j, j+8, j+16, ... and is multiplied by r^8 after each,
// except after its last block, where it is multiplied by r^(8-j). Two
// vectors take sixteen blocks a step the same way, with r^16.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace wireguard::chacha20poly1305::detail {

namespace {

using V = __m512i;

inline V mask26() { return _mm512_set1_epi64((1 << 26) - 1); }

inline V times5(V v) { return _mm512_add_epi64(v, _mm512_slli_epi64(v, 2)); }

// h = h * r modulo 2^130 - 5, lane by lane; s holds 5 r. The limbs of the
// result are below 2^26, limbs 1 and 4 a little above.
inline void multiply(V h[5], const V r[5], const V s[5]) {
  auto mul = [](V a, V b) { return _mm512_mul_epu32(a, b); };
  auto add = [](V a, V b) { return _mm512_add_epi64(a, b); };
  V d0 = add(add(add(mul(h[0], r[0]), mul(h[1], s[4])), add(mul(h[2], s[3]), mul(h[3], s[2]))), mul(h[4], s[1]));
  V d1 = add(add(add(mul(h[0], r[1]), mul(h[1], r[0])), add(mul(h[2], s[4]), mul(h[3], s[3]))), mul(h[4], s[2]));
  V d2 = add(add(add(mul(h[0], r[2]), mul(h[1], r[1])), add(mul(h[2], r[0]), mul(h[3], s[4]))), mul(h[4], s[3]));
  V d3 = add(add(add(mul(h[0], r[3]), mul(h[1], r[2])), add(mul(h[2], r[1]), mul(h[3], r[0]))), mul(h[4], s[4]));
  V d4 = add(add(add(mul(h[0], r[4]), mul(h[1], r[3])), add(mul(h[2], r[2]), mul(h[3], r[1]))), mul(h[4], r[0]));
  // Carries in two interleaved chains, as in the AVX2 kernel.
  const V m = mask26();
  auto carry = [&](V& from, V& to) {
    to = add(to, _mm512_srli_epi64(from, 26));
    from = _mm512_and_si512(from, m);
  };
  carry(d3, d4);
  carry(d0, d1);
  {
    const V c = _mm512_srli_epi64(d4, 26);
    d4 = _mm512_and_si512(d4, m);
    d0 = add(d0, times5(c));
  }
  carry(d1, d2);
  carry(d0, d1);
  carry(d2, d3);
  carry(d3, d4);
  h[0] = d0, h[1] = d1, h[2] = d2, h[3] = d3, h[4] = d4;
}

// Adds eight message blocks (128 bytes), block j to lane j, each with its
// 2^128 bit.
inline void addBlocks(V h[5], const std::uint8_t* p) {
  const V a = _mm512_loadu_si512(p);
  const V b = _mm512_loadu_si512(p + 64);
  // The low and the high 64 bits of each block, in block order.
  const V lo = _mm512_permutex2var_epi64(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
  const V hi = _mm512_permutex2var_epi64(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b);
  const V m = mask26();
  h[0] = _mm512_add_epi64(h[0], _mm512_and_si512(lo, m));
  h[1] = _mm512_add_epi64(h[1], _mm512_and_si512(_mm512_srli_epi64(lo, 26), m));
  h[2] = _mm512_add_epi64(h[2], _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), m));
  h[3] = _mm512_add_epi64(h[3], _mm512_and_si512(_mm512_srli_epi64(hi, 14), m));
  h[4] = _mm512_add_epi64(h[4], _mm512_or_si512(_mm512_srli_epi64(hi, 40), _mm512_set1_epi64(1 << 24)));
}

inline V broadcastLane0(V v) { return _mm512_permutexvar_epi64(_mm512_setzero_si512(), v); }

// The accumulator h in lane 0, the other lanes zero.
inline void spread(const std::uint64_t h[5], V acc[5]) {
  for (int i = 0; i < 5; ++i) acc[i] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(h[i]));
}

// Adds the lanes of acc to h, limb by limb.
inline void collapse(const V acc[5], std::uint64_t h[5]) {
  for (int i = 0; i < 5; ++i) h[i] += static_cast<std::uint64_t>(_mm512_reduce_add_epi64(acc[i]));
}

}  // namespace

void poly1305Avx512(std::uint64_t h[5], const std::uint64_t powers[4][5], const std::uint8_t* p, std::size_t octs) {
  // low: lane j holds r^(8-j), what lane j takes after the last block of a
  // run: (r^4 .. r^1) twice, the first half times r^4.
  V low[5], sLow[5], a[5], b[5];
  {
    V byR4[5], sByR4[5];
    for (int i = 0; i < 5; ++i) {
      const auto w = [&](int k) { return static_cast<long long>(powers[k][i]); };
      low[i] = _mm512_set_epi64(w(0), w(1), w(2), w(3), w(0), w(1), w(2), w(3));
      // r^4 in lanes 0-3, 1 in lanes 4-7.
      byR4[i] = _mm512_set_epi64(i == 0, i == 0, i == 0, i == 0, w(3), w(3), w(3), w(3));
      sByR4[i] = times5(byR4[i]);
    }
    multiply(low, byR4, sByR4);
  }
  V r8[5], s8[5];
  for (int i = 0; i < 5; ++i) {
    sLow[i] = times5(low[i]);
    r8[i] = broadcastLane0(low[i]);
    s8[i] = times5(r8[i]);
  }
  if (octs % 2 == 1) {
    spread(h, a);
    for (int i = 0; i < 5; ++i) h[i] = 0;
    addBlocks(a, p);
    multiply(a, low, sLow);
    collapse(a, h);
    p += 128;
  }
  if (octs < 2) return;
  // The rest as pairs of eight blocks in two accumulators with independent
  // chains: a takes blocks 0-7 of every sixteen, times r^16, and at the end
  // times r^16 .. r^9; b takes blocks 8-15, and at the end r^8 .. r^1.
  V high[5], sHigh[5], r16[5], s16[5];
  for (int i = 0; i < 5; ++i) high[i] = low[i];
  multiply(high, r8, s8);
  for (int i = 0; i < 5; ++i) {
    sHigh[i] = times5(high[i]);
    r16[i] = broadcastLane0(high[i]);
    s16[i] = times5(r16[i]);
  }
  spread(h, a);
  for (int i = 0; i < 5; ++i) {
    h[i] = 0;
    b[i] = _mm512_setzero_si512();
  }
  for (std::size_t pairs = octs / 2; pairs > 1; --pairs, p += 256) {
    addBlocks(a, p);
    addBlocks(b, p + 128);
    multiply(a, r16, s16);
    multiply(b, r16, s16);
  }
  addBlocks(a, p);
  addBlocks(b, p + 128);
  multiply(a, high, sHigh);
  multiply(b, low, sLow);
  collapse(a, h);
  collapse(b, h);
}

}  // namespace wireguard::chacha20poly1305::detail

#endif
