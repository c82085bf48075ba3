// The eight-block ChaCha20 kernel for AVX2 (this file is compiled with
// -mavx2 and, like the other kernel files, holds nothing but its kernel:
// any inline function it emitted could be picked by the linker for the
// whole program and then run on a CPU without AVX2).
//
// One vector per state word, one block per 32-bit lane. The byte-sized
// rotations (16, 8) are one shuffle, the others two shifts and an OR.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace crypto::chacha20poly1305::detail {

namespace {

template <int N>
inline __m256i rotl(__m256i v) {
  if constexpr (N == 16) {
    return _mm256_shuffle_epi8(v, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                  14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  } else if constexpr (N == 8) {
    return _mm256_shuffle_epi8(v, _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12,
                                                  15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
  } else {
    return _mm256_or_si256(_mm256_slli_epi32(v, N), _mm256_srli_epi32(v, 32 - N));
  }
}

inline void quarterRound(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = _mm256_add_epi32(a, b), d = rotl<16>(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d), b = rotl<12>(_mm256_xor_si256(b, c));
  a = _mm256_add_epi32(a, b), d = rotl<8>(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d), b = rotl<7>(_mm256_xor_si256(b, c));
}

// Transposes a group of four words of eight blocks: afterwards rows[b]
// holds words 4g..4g+3 of block b in its low half and of block b+4 in its
// high half.
inline void transpose(const __m256i x[4], __m256i rows[4]) {
  const __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]);
  const __m256i t1 = _mm256_unpacklo_epi32(x[2], x[3]);
  const __m256i t2 = _mm256_unpackhi_epi32(x[0], x[1]);
  const __m256i t3 = _mm256_unpackhi_epi32(x[2], x[3]);
  rows[0] = _mm256_unpacklo_epi64(t0, t1);
  rows[1] = _mm256_unpackhi_epi64(t0, t1);
  rows[2] = _mm256_unpacklo_epi64(t2, t3);
  rows[3] = _mm256_unpackhi_epi64(t2, t3);
}

inline void xor32(const std::uint8_t* in, std::uint8_t* out, __m256i ks) {
  const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_xor_si256(m, ks));
}

}  // namespace

// XORs 512 bytes (eight blocks from state[12] on) into out.
void eightBlocksAvx2(const std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out) {
  __m256i s[16], x[16];
  for (int i = 0; i < 16; ++i) s[i] = _mm256_set1_epi32(static_cast<int>(state[i]));
  s[12] = _mm256_add_epi32(s[12], _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  for (int i = 0; i < 16; ++i) x[i] = s[i];
  for (int r = 0; r < 10; ++r) {
    quarterRound(x[0], x[4], x[8], x[12]);
    quarterRound(x[1], x[5], x[9], x[13]);
    quarterRound(x[2], x[6], x[10], x[14]);
    quarterRound(x[3], x[7], x[11], x[15]);
    quarterRound(x[0], x[5], x[10], x[15]);
    quarterRound(x[1], x[6], x[11], x[12]);
    quarterRound(x[2], x[7], x[8], x[13]);
    quarterRound(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], s[i]);
  // Groups 0 and 1 make the first 32 bytes of each block, 2 and 3 the last.
  for (int half = 0; half < 2; ++half) {
    __m256i a[4], b[4];
    transpose(x + 8 * half, a);
    transpose(x + 8 * half + 4, b);
    for (int k = 0; k < 4; ++k) {
      const std::size_t off = 32 * half;
      xor32(in + 64 * k + off, out + 64 * k + off, _mm256_permute2x128_si256(a[k], b[k], 0x20));
      xor32(in + 64 * (k + 4) + off, out + 64 * (k + 4) + off, _mm256_permute2x128_si256(a[k], b[k], 0x31));
    }
  }
}

}  // namespace crypto::chacha20poly1305::detail
#endif
