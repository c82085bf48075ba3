// Poly1305 on four blocks at once with AVX2 (this file is compiled with
// -mavx2 and, like the ChaCha20 kernels, holds nothing but its kernel):
// the lane kernel of poly1305_lanes.inc on four 64-bit lanes.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace crypto::chacha20poly1305::detail {

namespace {

using V = __m256i;
constexpr std::size_t kLanes = 4;

inline V add(V a, V b) { return _mm256_add_epi64(a, b); }
inline V mul(V a, V b) { return _mm256_mul_epu32(a, b); }
inline V andv(V a, V b) { return _mm256_and_si256(a, b); }
inline V orv(V a, V b) { return _mm256_or_si256(a, b); }
template <int N>
inline V srli(V v) {
  return _mm256_srli_epi64(v, N);
}
template <int N>
inline V slli(V v) {
  return _mm256_slli_epi64(v, N);
}
inline V set1(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
inline V zero() { return _mm256_setzero_si256(); }
inline V broadcastLane0(V v) { return _mm256_permute4x64_epi64(v, 0x00); }

inline void loadHalves(const std::uint8_t* p, V& lo, V& hi) {
  const V a = _mm256_loadu_si256(reinterpret_cast<const V*>(p));
  const V b = _mm256_loadu_si256(reinterpret_cast<const V*>(p + 32));
  // Low and high halves of blocks 0, 2, 1, 3; put back in block order.
  lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xd8);
  hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xd8);
}

inline void spread(const std::uint64_t h[5], V acc[5]) {
  for (int i = 0; i < 5; ++i) acc[i] = _mm256_set_epi64x(0, 0, 0, static_cast<long long>(h[i]));
}

inline void collapse(const V acc[5], std::uint64_t h[5]) {
  for (int i = 0; i < 5; ++i) {
    std::uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<V*>(lanes), acc[i]);
    h[i] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
}

}  // namespace

}  // namespace crypto::chacha20poly1305::detail

#define IRVO_POLY_KERNEL poly1305Avx2
#include "crypto/poly1305_lanes.inc"

namespace crypto::chacha20poly1305::detail {

namespace {

void lastPowers(const std::uint64_t powers[4][5], V low[5]) {
  for (int i = 0; i < 5; ++i) {
    low[i] = _mm256_set_epi64x(static_cast<long long>(powers[0][i]), static_cast<long long>(powers[1][i]),
                               static_cast<long long>(powers[2][i]), static_cast<long long>(powers[3][i]));
  }
}

}  // namespace

}  // namespace crypto::chacha20poly1305::detail

#endif
