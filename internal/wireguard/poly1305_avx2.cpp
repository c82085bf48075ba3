// Poly1305 on four blocks at once with AVX2 (this file is compiled with
// -mavx2 and, like the ChaCha20 kernels, holds nothing but its kernel).
//
// Each 64-bit lane carries one accumulator in five 26-bit limbs, so a
// product of two limbs fits the 32x32->64 multiply and a sum of five such
// products fits 64 bits. With one vector of four lanes, lane j takes
// blocks j, j+4, j+8, ... and is multiplied by r^4 after each, except
// after its last block, where lane j is multiplied by r^(4-j): the lanes
// then add up to what the block-by-block evaluation gives. Two vectors
// take eight blocks a step the same way, with r^8.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace wireguard::chacha20poly1305::detail {

namespace {

inline __m256i mask26() { return _mm256_set1_epi64x((1 << 26) - 1); }

inline __m256i times5(__m256i v) { return _mm256_add_epi64(v, _mm256_slli_epi64(v, 2)); }

// h = h * r modulo 2^130 - 5, lane by lane; s holds 5 r (the limbs that
// land at 2^130 and above come back times 5). The limbs of the result are
// below 2^26, limbs 1 and 4 a little above.
inline void multiply(__m256i h[5], const __m256i r[5], const __m256i s[5]) {
  auto mul = [](__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); };
  auto add = [](__m256i a, __m256i b) { return _mm256_add_epi64(a, b); };
  // Each sum as a tree: the accumulator's chain from block to block is
  // what limits the speed, so every step off it counts.
  __m256i d0 = add(add(add(mul(h[0], r[0]), mul(h[1], s[4])), add(mul(h[2], s[3]), mul(h[3], s[2]))), mul(h[4], s[1]));
  __m256i d1 = add(add(add(mul(h[0], r[1]), mul(h[1], r[0])), add(mul(h[2], s[4]), mul(h[3], s[3]))), mul(h[4], s[2]));
  __m256i d2 = add(add(add(mul(h[0], r[2]), mul(h[1], r[1])), add(mul(h[2], r[0]), mul(h[3], s[4]))), mul(h[4], s[3]));
  __m256i d3 = add(add(add(mul(h[0], r[3]), mul(h[1], r[2])), add(mul(h[2], r[1]), mul(h[3], r[0]))), mul(h[4], s[4]));
  __m256i d4 = add(add(add(mul(h[0], r[4]), mul(h[1], r[3])), add(mul(h[2], r[2]), mul(h[3], r[1]))), mul(h[4], r[0]));
  // Carries in two interleaved chains (3 -> 4 -> 0 -> 1 and 0 -> 1 -> 2 ->
  // 3 -> 4), half as long as one chain round the five limbs.
  const __m256i m = mask26();
  auto carry = [&](__m256i& from, __m256i& to) {
    to = add(to, _mm256_srli_epi64(from, 26));
    from = _mm256_and_si256(from, m);
  };
  carry(d3, d4);
  carry(d0, d1);
  {
    const __m256i c = _mm256_srli_epi64(d4, 26);
    d4 = _mm256_and_si256(d4, m);
    d0 = add(d0, times5(c));
  }
  carry(d1, d2);
  carry(d0, d1);
  carry(d2, d3);
  carry(d3, d4);
  h[0] = d0, h[1] = d1, h[2] = d2, h[3] = d3, h[4] = d4;
}

// Adds four message blocks (64 bytes), block j to lane j, each with its
// 2^128 bit.
inline void addBlocks(__m256i h[5], const std::uint8_t* p) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // Low and high halves of blocks 0, 2, 1, 3; put back in block order.
  const __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xd8);
  const __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xd8);
  const __m256i m = mask26();
  h[0] = _mm256_add_epi64(h[0], _mm256_and_si256(lo, m));
  h[1] = _mm256_add_epi64(h[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), m));
  h[2] = _mm256_add_epi64(h[2], _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), m));
  h[3] = _mm256_add_epi64(h[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), m));
  h[4] = _mm256_add_epi64(h[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24)));
}

inline __m256i broadcast(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }

// The accumulator h in lane 0, the other lanes zero.
inline void spread(const std::uint64_t h[5], __m256i acc[5]) {
  for (int i = 0; i < 5; ++i) acc[i] = _mm256_set_epi64x(0, 0, 0, static_cast<long long>(h[i]));
}

// Adds the lanes of acc to h, limb by limb.
inline void collapse(const __m256i acc[5], std::uint64_t h[5]) {
  for (int i = 0; i < 5; ++i) {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[i]);
    h[i] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
}

}  // namespace

void poly1305Avx2(std::uint64_t h[5], const std::uint64_t powers[4][5], const std::uint8_t* p, std::size_t quads) {
  // low: lane j (the lowest first) holds r^(4-j), what lane j takes after
  // the last block of a run.
  __m256i r4[5], s4[5], low[5], sLow[5], a[5], b[5];
  for (int i = 0; i < 5; ++i) {
    r4[i] = broadcast(powers[3][i]);
    s4[i] = times5(r4[i]);
    low[i] = _mm256_set_epi64x(static_cast<long long>(powers[0][i]), static_cast<long long>(powers[1][i]),
                               static_cast<long long>(powers[2][i]), static_cast<long long>(powers[3][i]));
    sLow[i] = times5(low[i]);
  }
  if (quads % 2 == 1) {
    spread(h, a);
    for (int i = 0; i < 5; ++i) h[i] = 0;
    addBlocks(a, p);
    multiply(a, low, sLow);
    collapse(a, h);
    p += 64;
  }
  if (quads < 2) return;
  // The rest as pairs of four blocks in two accumulators, whose chains are
  // independent, so one's multiply runs while the other's waits: a takes
  // blocks 0-3 of every eight, times r^8, and at the end times r^8 .. r^5;
  // b takes blocks 4-7, and at the end r^4 .. r^1.
  __m256i high[5], sHigh[5], r8[5], s8[5];
  for (int i = 0; i < 5; ++i) high[i] = low[i];
  multiply(high, r4, s4);
  for (int i = 0; i < 5; ++i) {
    sHigh[i] = times5(high[i]);
    r8[i] = _mm256_permute4x64_epi64(high[i], 0x00);
    s8[i] = times5(r8[i]);
  }
  spread(h, a);
  for (int i = 0; i < 5; ++i) {
    h[i] = 0;
    b[i] = _mm256_setzero_si256();
  }
  for (std::size_t pairs = quads / 2; pairs > 1; --pairs, p += 128) {
    addBlocks(a, p);
    addBlocks(b, p + 64);
    multiply(a, r8, s8);
    multiply(b, r8, s8);
  }
  addBlocks(a, p);
  addBlocks(b, p + 64);
  multiply(a, high, sHigh);
  multiply(b, low, sLow);
  collapse(a, h);
  collapse(b, h);
}

}  // namespace wireguard::chacha20poly1305::detail

#endif
