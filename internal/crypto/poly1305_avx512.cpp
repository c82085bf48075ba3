// Poly1305 on eight blocks at once with AVX-512F (this file is compiled
// with -mavx512f and, like the ChaCha20 kernels, holds nothing but its
// kernel): the lane kernel of poly1305_lanes.inc on eight 64-bit lanes.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace crypto::chacha20poly1305::detail {

namespace {

using V = __m512i;
constexpr std::size_t kLanes = 8;

inline V add(V a, V b) { return _mm512_add_epi64(a, b); }
inline V mul(V a, V b) { return _mm512_mul_epu32(a, b); }
inline V andv(V a, V b) { return _mm512_and_si512(a, b); }
inline V orv(V a, V b) { return _mm512_or_si512(a, b); }
template <int N>
inline V srli(V v) {
  return _mm512_srli_epi64(v, N);
}
template <int N>
inline V slli(V v) {
  return _mm512_slli_epi64(v, N);
}
inline V set1(std::uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
inline V zero() { return _mm512_setzero_si512(); }
inline V broadcastLane0(V v) { return _mm512_permutexvar_epi64(_mm512_setzero_si512(), v); }

inline void loadHalves(const std::uint8_t* p, V& lo, V& hi) {
  const V a = _mm512_loadu_si512(p);
  const V b = _mm512_loadu_si512(p + 64);
  lo = _mm512_permutex2var_epi64(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
  hi = _mm512_permutex2var_epi64(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b);
}

inline void spread(const std::uint64_t h[5], V acc[5]) {
  for (int i = 0; i < 5; ++i) acc[i] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(h[i]));
}

inline void collapse(const V acc[5], std::uint64_t h[5]) {
  for (int i = 0; i < 5; ++i) h[i] += static_cast<std::uint64_t>(_mm512_reduce_add_epi64(acc[i]));
}

}  // namespace

}  // namespace crypto::chacha20poly1305::detail

#define IRVO_POLY_KERNEL poly1305Avx512
#include "crypto/poly1305_lanes.inc"

namespace crypto::chacha20poly1305::detail {

namespace {

// (r^4 .. r^1) twice, the first half times r^4.
void lastPowers(const std::uint64_t powers[4][5], V low[5]) {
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

}  // namespace

}  // namespace crypto::chacha20poly1305::detail

#endif
