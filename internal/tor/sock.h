// A minimal TCP client connection for the probe, so that the portable code
// needs no system socket headers. Every wait has a deadline, and interrupt()
// may be called from any thread (a context's onDone callback) to end the
// wait in progress and all later ones at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace tor {

class Socket {
 public:
  using Clock = std::chrono::steady_clock;

  Socket();
  ~Socket();  // closes the connection if it is still open
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Opens a connection to host (name or IP literal; empty: this machine)
  // and port (number or service name), trying each resolved address in
  // turn until one answers or the deadline passes. Errors are bare reasons:
  // "i/o timeout", "operation was canceled", or the system's text.
  base::Result<void> connect(const std::string& host, const std::string& port, Clock::time_point deadline);

  base::Result<void> writeAll(std::span<const std::uint8_t> data, Clock::time_point deadline);

  // Fills buf completely; the peer closing first is the error "EOF".
  base::Result<void> readFull(std::span<std::uint8_t> buf, Clock::time_point deadline);

  // Closes the connection; the system's error, if it reports one.
  base::Result<void> close();

  // Thread-safe; idempotent.
  void interrupt();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr const char kTimeoutText[] = "i/o timeout";
inline constexpr const char kCanceledText[] = "operation was canceled";

}  // namespace tor
