// The SIMD ChaCha20 engines: several blocks side by side, one vector per
// state word, so each vector lane runs one block. SSE2 is part of every
// x86-64 CPU; the AVX2 and AVX-512 kernels (chacha20_avx2.cpp,
// chacha20_avx512.cpp) are compiled for their instruction sets alone and
// run only after the CPU has been asked.
#include "crypto/chacha20_engines.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "base/secure.h"

namespace crypto::chacha20poly1305::detail {

namespace {

inline __m128i rotl128(__m128i v, int n) { return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n)); }

// One group of four words (4g .. 4g+3) of four blocks, transposed so each
// vector holds 16 consecutive keystream bytes of one block, then XORed
// into the output at that group's offset in each block.
inline void xorGroup128(const __m128i x[4], const std::uint8_t* in, std::uint8_t* out) {
  const __m128i t0 = _mm_unpacklo_epi32(x[0], x[1]);
  const __m128i t1 = _mm_unpacklo_epi32(x[2], x[3]);
  const __m128i t2 = _mm_unpackhi_epi32(x[0], x[1]);
  const __m128i t3 = _mm_unpackhi_epi32(x[2], x[3]);
  const __m128i rows[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                           _mm_unpackhi_epi64(t2, t3)};
  for (int b = 0; b < 4; ++b) {
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 * b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 * b), _mm_xor_si128(m, rows[b]));
  }
}

#define IRVO_QR128(a, b, c, d)                        \
  a = _mm_add_epi32(a, b), d = rotl128(_mm_xor_si128(d, a), 16); \
  c = _mm_add_epi32(c, d), b = rotl128(_mm_xor_si128(b, c), 12); \
  a = _mm_add_epi32(a, b), d = rotl128(_mm_xor_si128(d, a), 8);  \
  c = _mm_add_epi32(c, d), b = rotl128(_mm_xor_si128(b, c), 7)

}  // namespace

// XORs 256 bytes (four blocks from state[12] on) into out.
void fourBlocksSse2(const std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out) {
  __m128i s[16], x[16];
  for (int i = 0; i < 16; ++i) s[i] = _mm_set1_epi32(static_cast<int>(state[i]));
  s[12] = _mm_add_epi32(s[12], _mm_set_epi32(3, 2, 1, 0));
  for (int i = 0; i < 16; ++i) x[i] = s[i];
  for (int r = 0; r < 10; ++r) {
    IRVO_QR128(x[0], x[4], x[8], x[12]);
    IRVO_QR128(x[1], x[5], x[9], x[13]);
    IRVO_QR128(x[2], x[6], x[10], x[14]);
    IRVO_QR128(x[3], x[7], x[11], x[15]);
    IRVO_QR128(x[0], x[5], x[10], x[15]);
    IRVO_QR128(x[1], x[6], x[11], x[12]);
    IRVO_QR128(x[2], x[7], x[8], x[13]);
    IRVO_QR128(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], s[i]);
  for (int g = 0; g < 4; ++g) xorGroup128(x + 4 * g, in + 16 * g, out + 16 * g);
}

#undef IRVO_QR128

namespace {

// The last partial run of blocks (chunk bytes at most): keystream into a
// buffer, then XOR.
void tail(WideKernel blocks, std::size_t chunk, std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out,
          std::size_t n) {
  static const std::uint8_t zeros[1024] = {};
  alignas(64) std::uint8_t ks[1024];
  blocks(state, zeros, ks);
  xorInto(out, in, ks, n);
  state[12] += static_cast<std::uint32_t>((n + 63) / 64);
  base::secureZero(ks, chunk);
}

}  // namespace

void chachaSse2(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  for (; n >= 256; n -= 256, in += 256, out += 256) {
    fourBlocksSse2(state, in, out);
    state[12] += 4;
  }
  // Up to two blocks are cheaper one at a time than four side by side.
  if (n > 128) {
    tail(fourBlocksSse2, 256, state, in, out, n);
  } else if (n > 0) {
    chachaPortable(state, in, out, n);
  }
}

void chachaAvx2(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  for (; n >= 512; n -= 512, in += 512, out += 512) {
    eightBlocksAvx2(state, in, out);
    state[12] += 8;
  }
  if (n > 256) {
    tail(eightBlocksAvx2, 512, state, in, out, n);
  } else if (n > 0) {
    chachaSse2(state, in, out, n);
  }
}

void chachaAvx512(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const std::size_t take = n < 1024 ? n : 1024;
    const LaneRun run{state, in, out, take, nullptr};
    sixteenLanesAvx512(run, run, 16);
    state[12] += static_cast<std::uint32_t>((take + 63) / 64);
    in += take;
    out += take;
    n -= take;
  }
}

}  // namespace crypto::chacha20poly1305::detail

#endif
