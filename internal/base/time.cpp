#include "base/time.h"


namespace base {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int32_t kNanosPerSecond = 1'000'000'000;

// Floor division, so that times before 1970 fall into the right day.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && isLeap(y)) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date. Works in 400-year
// eras starting on 1 March, so the leap day is the last day of a year and
// the arithmetic stays exact for negative years too.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;                                   // [0, 399]
  const std::int64_t mp = (m + 9) % 12;                                     // March = 0
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;                      // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;                                // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);         // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                              // [0, 11]
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads n digits at text[pos..]; false when any is missing or not a digit.
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::fromSystem(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return fromUnix(secs.count(), static_cast<std::int32_t>((ns - secs).count()));
}

std::chrono::system_clock::time_point Time::toSystem() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs_) + std::chrono::nanoseconds(nanos_)));
}

Time Time::fromUnix(std::int64_t seconds, std::int32_t nanos) {
  Time t;
  t.secs_ = seconds + floorDiv(nanos, kNanosPerSecond);
  std::int64_t n = nanos % kNanosPerSecond;
  if (n < 0) n += kNanosPerSecond;
  t.nanos_ = static_cast<std::int32_t>(n);
  return t;
}

Result<Time> Time::parseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    std::string msg = "parsing time \"";
    msg.append(text).append("\": ").append(why);
    return fail(std::move(msg));
  };

  // Fixed layout "YYYY-MM-DDThh:mm:ss" first.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 5 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text.size() < 8 || text[7] != '-' ||
      !digits(text, 8, 2, day)) {
    return bad("bad date");
  }
  if (text.size() < 11 || text[10] != 'T' || !digits(text, 11, 2, hour) || text.size() < 14 ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text.size() < 17 || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return bad("bad time of day");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > daysInMonth(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int32_t scale = kNanosPerSecond;
    while (pos < text.size() && isDigit(text[pos])) {
      if (scale > 1) {
        scale /= 10;
        nanos += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return bad("bad fraction");
  }

  if (pos >= text.size()) return bad("missing time zone");
  std::int64_t offset = 0;
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const bool negative = text[pos] == '-';
    int oh = 0, om = 0;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om)) {
      return bad("bad time zone offset");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (negative) offset = -offset;
    pos += 6;
  } else {
    return bad("bad time zone");
  }
  if (pos != text.size()) return bad("extra text after the time");

  const std::int64_t days = daysFromCivil(year, month, day);
  const std::int64_t secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return fromUnix(secs, nanos);
}

std::string Time::formatRFC3339UTC() const {
  const std::int64_t days = floorDiv(secs_, kSecondsPerDay);
  const std::int64_t sod = secs_ - days * kSecondsPerDay;  // [0, 86399]
  const Civil c = civilFromDays(days);

  std::string out;
  out.reserve(24);
  // The year takes at least four digits; one before year 0 keeps its sign.
  std::int64_t y = c.year;
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  const std::string year = std::to_string(y);
  if (year.size() < 4) out.append(4 - year.size(), '0');
  out.append(year);
  auto two = [&out](char sep, std::int64_t v) {
    out.push_back(sep);
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  two('-', c.month);
  two('-', c.day);
  two('T', sod / 3600);
  two(':', sod / 60 % 60);
  two(':', sod % 60);
  out.push_back('Z');
  return out;
}

}  // namespace base
