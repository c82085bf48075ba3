#include "base/checksum.h"

#include <cstring>

#include "base/cpu.h"

namespace base {

#if defined(__x86_64__)
namespace detail {
std::uint64_t onesSumAvx2(const std::uint8_t* data, std::size_t len, std::uint64_t acc);
}
#endif

std::uint64_t onesSum(const std::uint8_t* data, std::size_t len, std::uint64_t acc) {
  // 32-bit words into 64-bit accumulators: the sum of words does not
  // depend on how they are grouped, and the high halves take the carries.
#if defined(__x86_64__)
  if (len >= 64 && cpu::hasAvx2()) {
    const std::size_t bulk = len & ~std::size_t{63};
    acc = detail::onesSumAvx2(data, bulk, acc);
    data += bulk;
    len -= bulk;
  }
#endif
  while (len >= 32) {
    std::uint32_t w[8];
    std::memcpy(w, data, 32);
    acc += std::uint64_t{w[0]} + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    data += 32;
    len -= 32;
  }
  while (len >= 4) {
    std::uint32_t w;
    std::memcpy(&w, data, 4);
    acc += w;
    data += 4;
    len -= 4;
  }
  if (len >= 2) {
    std::uint16_t w;
    std::memcpy(&w, data, 2);
    acc += w;
    data += 2;
    len -= 2;
  }
  if (len == 1) {
    // The odd byte is padded with a zero after it.
    std::uint8_t last[2] = {data[0], 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  return acc;
}

std::uint16_t foldSum(std::uint64_t acc) {
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

}  // namespace base
