// The clocks the device runs on, behind an interface so that tests can
// move time forward by minutes without sleeping: one monotonic clock for
// every timer and one wall clock for handshake timestamps and the time of
// the last handshake that the configuration protocol reports.
#pragma once

#include <chrono>

namespace wireguard {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wallNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return MonoClock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace wireguard
