// The Internet checksum's sum against a plain word-by-word sum, over
// lengths around the bulk kernel's 64-byte steps, at odd and even start
// addresses, with bytes that make every carry, and chained over pieces.
#include "base/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// 16-bit words in memory order (little-endian numbers), the odd byte
// padded with a zero, folded to 16 bits with end-around carries.
std::uint16_t reference(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; i += 2) {
    sum += p[i] | (i + 1 < n ? p[i + 1] << 8 : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

TEST(Checksum, MatchesWordByWordSum) {
  // Room for the longest length at the largest offset.
  std::vector<std::uint8_t> ones(70008, 0xff), mixed(70008);
  std::uint32_t x = 12345;
  for (auto& b : mixed) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  const std::size_t lengths[] = {0, 1, 2, 3, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1420, 1500, 65535, 69999};
  for (const auto* buf : {&ones, &mixed}) {
    for (std::size_t offset : {0, 1, 2, 7}) {
      for (std::size_t n : lengths) {
        const std::uint8_t* p = buf->data() + offset;
        EXPECT_EQ(base::foldSum(base::onesSum(p, n)), reference(p, n)) << "length " << n << " at +" << offset;
      }
    }
  }
  // A sum chained over pieces of even length equals the sum in one piece.
  const std::uint8_t* p = mixed.data() + 3;
  const std::uint64_t chained = base::onesSum(p + 130, 1290, base::onesSum(p + 64, 66, base::onesSum(p, 64)));
  EXPECT_EQ(base::foldSum(chained), reference(p, 1420));
}

}  // namespace
