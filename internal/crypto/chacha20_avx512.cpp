// The ChaCha20 kernel for AVX-512 (this file is compiled with -mavx512f,
// -mavx512vl and -mavx512bw and, like the other kernel files, holds
// nothing but its kernel): sixteen blocks on 512-bit vectors, one block per
// 32-bit lane, every rotation one instruction. The output goes through byte
// masks, so a run may end anywhere without a buffer for its last block.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/chacha20_engines.h"

namespace crypto::chacha20poly1305::detail {

namespace {

inline void quarterRound16(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = _mm512_add_epi32(a, b), d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
  c = _mm512_add_epi32(c, d), b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
  a = _mm512_add_epi32(a, b), d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
  c = _mm512_add_epi32(c, d), b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
}

// Transposes a group of four words (4g .. 4g+3) of sixteen blocks: after
// it, 128-bit lane j of rows[k] holds that group of block 4j + k.
inline void transpose16(const __m512i x[4], __m512i rows[4]) {
  const __m512i t0 = _mm512_unpacklo_epi32(x[0], x[1]);
  const __m512i t1 = _mm512_unpacklo_epi32(x[2], x[3]);
  const __m512i t2 = _mm512_unpackhi_epi32(x[0], x[1]);
  const __m512i t3 = _mm512_unpackhi_epi32(x[2], x[3]);
  rows[0] = _mm512_unpacklo_epi64(t0, t1);
  rows[1] = _mm512_unpackhi_epi64(t0, t1);
  rows[2] = _mm512_unpacklo_epi64(t2, t3);
  rows[3] = _mm512_unpackhi_epi64(t2, t3);
}

// Block `idx` of run r: the Poly1305 key, or XORed in; a block that the
// run's end cuts goes through a byte mask, so nothing past the end is read
// or written.
inline void put(const LaneRun& r, std::size_t idx, __m512i ks) {
  if (r.key0) {
    if (idx == 0) return _mm512_storeu_si512(r.key0, ks);
    --idx;
  }
  const std::size_t off = 64 * idx;
  if (off + 64 <= r.n) {
    _mm512_storeu_si512(r.out + off, _mm512_xor_si512(_mm512_loadu_si512(r.in + off), ks));
  } else if (off < r.n) {
    const __mmask64 m = (__mmask64{1} << (r.n - off)) - 1;
    const __m512i x = _mm512_maskz_loadu_epi8(m, r.in + off);
    _mm512_mask_storeu_epi8(r.out + off, m, _mm512_xor_si512(x, ks));
  }
}

}  // namespace

void sixteenLanesAvx512(const LaneRun& a, const LaneRun& b, unsigned split) {
  // Lanes from `split` on take b's counter and nonce; the key and the
  // constants are the same for both.
  const __mmask16 inB = static_cast<__mmask16>(0xffffu << split);
  const __m512i iota = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  __m512i s[16], x[16];
  for (int i = 0; i < 16; ++i) s[i] = _mm512_set1_epi32(static_cast<int>(a.state[i]));
  s[12] = _mm512_add_epi32(s[12], iota);
  s[12] = _mm512_mask_add_epi32(s[12], inB, _mm512_set1_epi32(static_cast<int>(b.state[12] - split)), iota);
  for (int i = 13; i < 16; ++i) s[i] = _mm512_mask_mov_epi32(s[i], inB, _mm512_set1_epi32(static_cast<int>(b.state[i])));
  for (int i = 0; i < 16; ++i) x[i] = s[i];
  for (int r = 0; r < 10; ++r) {
    quarterRound16(x[0], x[4], x[8], x[12]);
    quarterRound16(x[1], x[5], x[9], x[13]);
    quarterRound16(x[2], x[6], x[10], x[14]);
    quarterRound16(x[3], x[7], x[11], x[15]);
    quarterRound16(x[0], x[5], x[10], x[15]);
    quarterRound16(x[1], x[6], x[11], x[12]);
    quarterRound16(x[2], x[7], x[8], x[13]);
    quarterRound16(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], s[i]);
  // g[q][k]: lane j holds words 4q..4q+3 of block 4j + k.
  __m512i g[4][4];
  for (int q = 0; q < 4; ++q) transpose16(x + 4 * q, g[q]);
  const auto lane = [&](unsigned j, __m512i ks) { j < split ? put(a, j, ks) : put(b, j - split, ks); };
  for (unsigned k = 0; k < 4; ++k) {
    // Gather the four groups of each block into one vector: lanes (q, j)
    // become (j, q), a 4x4 transpose of 128-bit lanes.
    const __m512i u0 = _mm512_shuffle_i32x4(g[0][k], g[1][k], 0x44);  // g0.0 g0.1 g1.0 g1.1
    const __m512i u1 = _mm512_shuffle_i32x4(g[0][k], g[1][k], 0xee);  // g0.2 g0.3 g1.2 g1.3
    const __m512i u2 = _mm512_shuffle_i32x4(g[2][k], g[3][k], 0x44);
    const __m512i u3 = _mm512_shuffle_i32x4(g[2][k], g[3][k], 0xee);
    lane(k, _mm512_shuffle_i32x4(u0, u2, 0x88));
    lane(k + 4, _mm512_shuffle_i32x4(u0, u2, 0xdd));
    lane(k + 8, _mm512_shuffle_i32x4(u1, u3, 0x88));
    lane(k + 12, _mm512_shuffle_i32x4(u1, u3, 0xdd));
  }
}

}  // namespace crypto::chacha20poly1305::detail
#endif
