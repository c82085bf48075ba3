// What a running tunnel's peers have done lately: a plain record, shared by
// the engine that reports it and the controller and supervisor that read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tunnel {

struct Activity {
  using WallTime = std::chrono::system_clock::time_point;
  std::optional<WallTime> lastHandshake;  // the newest completed handshake
  std::optional<WallTime> lastReceived;   // the newest authenticated packet
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  // Traffic waits for a session: a handshake attempt is under way or
  // packets are queued for one.
  bool waiting = false;
};

}  // namespace tunnel
