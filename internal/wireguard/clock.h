// The clocks the device runs on, behind an interface so that tests can
// move time forward by minutes without sleeping: one monotonic clock for
// every timer and one wall clock for handshake timestamps and the time of
// the last handshake that the configuration protocol reports.
#pragma once

#include <chrono>

#include "wireguard/cookie.h"

namespace wireguard {

using MonoTime = CookieClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wallNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return CookieClock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace wireguard
