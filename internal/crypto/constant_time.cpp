#include "crypto/constant_time.h"

namespace crypto {

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  // Read through a volatile so the loop cannot be turned into an early exit.
  volatile std::uint8_t result = diff;
  return result == 0;
}

bool isAllZero(std::span<const std::uint8_t> a) {
  std::uint8_t acc = 0;
  for (std::uint8_t b : a) acc |= b;
  volatile std::uint8_t result = acc;
  return result == 0;
}

}  // namespace crypto
