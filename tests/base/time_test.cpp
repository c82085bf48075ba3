#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using base::Time;

TEST(Time, ZeroValueIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.unixSeconds(), -62135596800);
  EXPECT_EQ(zero.nanos(), 0);
  EXPECT_EQ(zero.formatRFC3339UTC(), "0001-01-01T00:00:00Z");

  // Parsing the zero instant must give back the zero value, so "no expiry"
  // and a grant stating year one cannot be told apart by accident.
  auto parsed = Time::parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->isZero());
  EXPECT_EQ(*parsed, zero);

  EXPECT_FALSE(Time::fromUnix(0).isZero());
  EXPECT_FALSE(Time::fromUnix(-62135596800, 1).isZero());
}

TEST(Time, ParseValid) {
  struct Case {
    const char* text;
    std::int64_t unix;
    std::int32_t nanos;
    const char* utc;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59Z", -1, 0, "1969-12-31T23:59:59Z"},
      {"2027-01-31T23:59:59Z", 1801439999, 0, "2027-01-31T23:59:59Z"},
      {"2027-01-31T23:59:59.5Z", 1801439999, 500000000, "2027-01-31T23:59:59Z"},
      {"2027-01-31T23:59:59.000000001Z", 1801439999, 1, "2027-01-31T23:59:59Z"},
      {"2027-01-31T23:59:59.123456789Z", 1801439999, 123456789, "2027-01-31T23:59:59Z"},
      // Digits past nanoseconds are ignored, not rounded.
      {"2027-01-31T23:59:59.9999999999999Z", 1801439999, 999999999, "2027-01-31T23:59:59Z"},
      {"2027-02-01T01:30:00+02:00", 1801438200, 0, "2027-01-31T23:30:00Z"},
      {"2027-01-31T18:00:00-05:30", 1801438200, 0, "2027-01-31T23:30:00Z"},
      {"2027-01-31T23:59:59.25-00:00", 1801439999, 250000000, "2027-01-31T23:59:59Z"},
      {"2027-01-31T00:00:00+23:59", 1801267260, 0, "2027-01-30T00:01:00Z"},
      {"2024-02-29T12:00:00Z", 1709208000, 0, "2024-02-29T12:00:00Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, "2000-02-29T00:00:00Z"},
      {"2024-12-31T23:59:59Z", 1735689599, 0, "2024-12-31T23:59:59Z"},
      {"1900-01-01T00:00:00Z", -2208988800, 0, "1900-01-01T00:00:00Z"},
      {"1600-03-01T00:00:00Z", -11670912000, 0, "1600-03-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, "9999-12-31T23:59:59Z"},
      // An offset can move the instant before year one: year 0 in four digits.
      {"0001-01-01T00:00:00+01:00", -62135600400, 0, "0000-12-31T23:00:00Z"},
      {"0000-02-29T00:00:00Z", -62162121600, 0, "0000-02-29T00:00:00Z"},
      // A negative offset can move the instant past year 9999: five digits.
      {"9999-12-31T23:59:59-01:00", 253402304399, 0, "10000-01-01T00:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::parseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().text;
    EXPECT_EQ(t->unixSeconds(), c.unix) << c.text;
    EXPECT_EQ(t->nanos(), c.nanos) << c.text;
    EXPECT_EQ(t->formatRFC3339UTC(), c.utc) << c.text;
  }
}

TEST(Time, ParseRefused) {
  const char* cases[] = {
      "",
      "2027-01-31",                      // a date alone
      "2027-01-31T23:59:59",             // no zone
      "2027-01-31T23:59",                // no seconds
      "2027-01-31 23:59:59Z",            // blank instead of T
      "2027-01-31t23:59:59Z",            // lower-case t
      "2027-01-31T23:59:59z",            // lower-case z
      "27-01-31T23:59:59Z",              // short year
      "20270-01-31T23:59:59Z",           // long year
      "+2027-01-31T23:59:59Z",
      "2027-1-31T23:59:59Z",             // one-digit month
      "2027-01-3T23:59:59Z",
      "2027-01-31T3:59:59Z",
      "2027/01/31T23:59:59Z",
      "2027-01-31T23.59.59Z",
      "2027-00-10T00:00:00Z",            // month 0
      "2027-13-10T00:00:00Z",            // month 13
      "2027-01-00T00:00:00Z",            // day 0
      "2027-01-32T00:00:00Z",
      "2027-04-31T00:00:00Z",            // April has 30 days
      "2027-02-29T00:00:00Z",            // not a leap year
      "1900-02-29T00:00:00Z",            // divisible by 100, not by 400
      "2027-01-31T24:00:00Z",
      "2027-01-31T23:60:00Z",
      "2027-01-31T23:59:60Z",            // no leap seconds
      "2027-01-31T23:59:59.Z",           // fraction without digits
      "2027-01-31T23:59:59.",
      "2027-01-31T23:59:59,5Z",
      "2027-01-31T23:59:59.5",           // fraction but no zone
      "2027-01-31T23:59:59+24:00",
      "2027-01-31T23:59:59+01:60",
      "2027-01-31T23:59:59+0100",
      "2027-01-31T23:59:59+01",
      "2027-01-31T23:59:59+1:00",
      "2027-01-31T23:59:59+01:00Z",
      "2027-01-31T23:59:59Z ",           // nothing may follow
      "2027-01-31T23:59:59ZZ",
      "2027-01-31T23:59:59Z\n",
      " 2027-01-31T23:59:59Z",
      "2027-01-31T23:59:59UTC",
      "2027-0a-31T23:59:59Z",
      "2027-01-31T23:59:59.5a",
  };
  for (const char* text : cases) {
    auto t = Time::parseRFC3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error().text.rfind(std::string("parsing time \"") + text + "\": ", 0), 0u)
        << t.error().text;
  }
}

TEST(Time, SameInstantThroughDifferentOffsets) {
  auto a = Time::parseRFC3339("2027-01-31T23:30:00.75Z");
  auto b = Time::parseRFC3339("2027-02-01T05:00:00.75+05:30");
  auto c = Time::parseRFC3339("2027-01-31T13:30:00.75-10:00");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  auto d = Time::parseRFC3339("2027-01-31T23:30:00.76Z");
  ASSERT_TRUE(d);
  EXPECT_NE(*a, *d);
}

TEST(Time, FromUnixKeepsNanosInRange) {
  EXPECT_EQ(Time::fromUnix(10, 1'500'000'000), Time::fromUnix(11, 500'000'000));
  const Time t = Time::fromUnix(0, -1);
  EXPECT_EQ(t.unixSeconds(), -1);
  EXPECT_EQ(t.nanos(), 999'999'999);
  EXPECT_EQ(t.formatRFC3339UTC(), "1969-12-31T23:59:59Z");
}

TEST(Time, FormatFarOutsideTheUsualRange) {
  struct Case {
    std::int64_t unix;
    const char* utc;
  };
  const Case cases[] = {
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time::fromUnix(c.unix).formatRFC3339UTC(), c.utc) << c.unix;
  }
}

// Walks every day of years 1 to 9999 with a calendar counted by hand and
// checks that formatting and parsing agree with it at both ends of the day.
TEST(Time, EveryDayOfTheRangeRoundTrips) {
  const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::int64_t unix = -62135596800;
  int failures = 0;
  for (int y = 1; y <= 9999 && failures < 5; ++y) {
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    for (int m = 1; m <= 12; ++m) {
      const int days = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
      for (int d = 1; d <= days; ++d) {
        char date[16];
        date[0] = static_cast<char>('0' + y / 1000);
        date[1] = static_cast<char>('0' + y / 100 % 10);
        date[2] = static_cast<char>('0' + y / 10 % 10);
        date[3] = static_cast<char>('0' + y % 10);
        date[4] = '-';
        date[5] = static_cast<char>('0' + m / 10);
        date[6] = static_cast<char>('0' + m % 10);
        date[7] = '-';
        date[8] = static_cast<char>('0' + d / 10);
        date[9] = static_cast<char>('0' + d % 10);
        const std::string day(date, 10);
        const std::string start = day + "T00:00:00Z";
        const std::string end = day + "T23:59:59Z";
        if (Time::fromUnix(unix).formatRFC3339UTC() != start ||
            Time::fromUnix(unix + 86399).formatRFC3339UTC() != end) {
          ADD_FAILURE() << "format of " << unix << " is not " << start;
          ++failures;
        }
        auto p = Time::parseRFC3339(start);
        if (!p || p->unixSeconds() != unix) {
          ADD_FAILURE() << "parse of " << start << " is not " << unix;
          ++failures;
        }
        unix += 86400;
      }
    }
  }
  EXPECT_EQ(unix, 253402300800);
}

}  // namespace
