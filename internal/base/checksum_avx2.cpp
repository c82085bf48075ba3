// The bulk of the Internet checksum with AVX2. The kernel is marked for
// AVX2 itself rather than its file being built with -mavx2, because base
// is also built for the build machine by a plain compiler call (the
// installer's rule list); it runs only after the CPU has been asked, and
// the file holds nothing else.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace base::detail {

// Adds the 32-bit words of data (len a multiple of 64) to acc, each into
// a 64-bit lane, so no carry is lost.
__attribute__((target("avx2"))) std::uint64_t onesSumAvx2(const std::uint8_t* data, std::size_t len,
                                                           std::uint64_t acc) {
  const __m256i low32 = _mm256_set1_epi64x(0xffffffff);
  __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
  for (; len >= 64; len -= 64, data += 64) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32));
    a = _mm256_add_epi64(a, _mm256_add_epi64(_mm256_and_si256(x, low32), _mm256_srli_epi64(x, 32)));
    b = _mm256_add_epi64(b, _mm256_add_epi64(_mm256_and_si256(y, low32), _mm256_srli_epi64(y, 32)));
  }
  std::uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(a, b));
  return acc + lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace base::detail

#endif
