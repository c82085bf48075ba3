// The Internet checksum: a one's-complement sum of 16-bit words, shared by
// the user-space stack and the TUN device's segment cutting and merging.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

// The sum of data taken as 16-bit words in memory order, added to an
// earlier partial sum; carries pile up in the high bits until folded.
// Partial sums chain only across pieces of even length (all but the last).
std::uint64_t onesSum(const std::uint8_t* data, std::size_t len, std::uint64_t partial = 0);

// Folds a partial sum to 16 bits, not complemented: a word in memory order.
std::uint16_t foldSum(std::uint64_t partial);

}  // namespace base
