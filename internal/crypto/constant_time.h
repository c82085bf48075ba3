// Comparisons whose time depends only on the lengths compared, for keys,
// tags and MACs.
#pragma once

#include <cstdint>
#include <span>

namespace crypto {

// Compares two byte strings in time that depends only on their lengths.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Whether every byte is zero, in time that depends only on the length.
bool isAllZero(std::span<const std::uint8_t> a);

}  // namespace crypto
