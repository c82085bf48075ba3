// A fixed key for the benchmarks, different per seed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/secret.h"

namespace benchsupport {

inline crypto::Key testKey(std::uint8_t seed) {
  crypto::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

}  // namespace benchsupport
