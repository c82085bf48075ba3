// The receiving end of a bulk transfer into our stack: accepts one
// connection and reads it to the end, counting bytes as they arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "netstack/netstack.h"

namespace bench {

// Runs on a thread of its own; the deadline keeps a stalled transfer from
// hanging the benchmark.
inline std::thread drain(std::shared_ptr<netstack::Listener> listener, std::atomic<std::uint64_t>& received,
                         int seconds) {
  return std::thread([listener = std::move(listener), &received, seconds] {
    auto c = listener->Accept();
    if (!c) return;
    (*c)->SetDeadline(base::Context::Clock::now() + std::chrono::seconds(seconds + 30));
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      received.fetch_add(*n, std::memory_order_relaxed);
    }
    (void)(*c)->Close();
  });
}

}  // namespace bench
