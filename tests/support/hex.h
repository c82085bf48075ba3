// Hex text to bytes and back, for known-answer vectors.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace testsupport {

// Accepts hex digits with any spaces, colons or newlines between them.
inline std::vector<std::uint8_t> unhex(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = val(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhexN(std::string_view s) {
  auto v = unhex(s);
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N && i < v.size(); ++i) a[i] = v[i];
  return a;
}

inline std::string hex(std::span<const std::uint8_t> b) {
  return base::hexLower(b.data(), b.size());
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace testsupport
