// A point in civil time with nanoseconds and a wide range (years 1 to
// 9999 at least), and its RFC 3339 forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Time {
 public:
  // The zero point in time: 0001-01-01T00:00:00Z.
  Time() = default;
  static Time fromUnix(std::int64_t seconds, std::int32_t nanos = 0);
  // The same instant on the system clock, and back (for instants within
  // the system clock's range: not the zero Time).
  static Time fromSystem(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point toSystem() const;

  bool isZero() const { return secs_ == kZeroUnix && nanos_ == 0; }
  std::int64_t unixSeconds() const { return secs_; }
  std::int32_t nanos() const { return nanos_; }

  // "YYYY-MM-DDThh:mm:ss" then an optional fraction ("." and 1 to 9 or more
  // digits, cut to nanoseconds), then "Z" or "+hh:mm" / "-hh:mm". Fields
  // are range-checked (day within its month, hour < 24, second < 60).
  static Result<Time> parseRFC3339(std::string_view text);

  // UTC, whole seconds, zone "Z": 2027-01-31T23:59:59Z.
  std::string formatRFC3339UTC() const;

  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t secs_ = kZeroUnix;
  std::int32_t nanos_ = 0;
};

}  // namespace base
