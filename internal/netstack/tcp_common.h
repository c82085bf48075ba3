// What the TCP files of a stack share: the retransmission timeout's bounds,
// the persist interval, and a segment's length in sequence space. Private
// to the stack.
#pragma once

#include <chrono>
#include <cstdint>

#include "netstack/wire.h"

namespace netstack {

inline constexpr std::int64_t kInitialRtoUs = 1000000;
inline constexpr std::int64_t kMaxRtoUs = 60000000;
inline constexpr auto kMaxPersist = std::chrono::seconds(5);

// Payload bytes, plus one each for SYN and FIN.
inline std::uint32_t segLength(const wire::TCPSegment& seg) {
  return static_cast<std::uint32_t>(seg.data.size()) + ((seg.flags & wire::kSYN) ? 1 : 0) +
         ((seg.flags & wire::kFIN) ? 1 : 0);
}

}  // namespace netstack
