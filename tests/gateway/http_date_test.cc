#include "gateway/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace folvane {
namespace {

TEST(HttpDateTest, FormatsImfFixdate) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // a leap day of a 400-year
      {1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-2208988800, "Mon, 01 Jan 1900 00:00:00 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatHttpDate(c.seconds), c.text);
    int64_t back = 0;
    ASSERT_TRUE(ParseHttpDate(c.text, &back));
    EXPECT_EQ(back, c.seconds);
  }
}

// A file's mtime may be any int64. The day split once multiplied the
// floored day count back, which overflowed within a day of the minimum.
TEST(HttpDateTest, FormatsTheInt64Extremes) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {INT64_MIN, "Sun, 27 Jan -292277022657 08:29:52 GMT"},
      {INT64_MIN + 1, "Sun, 27 Jan -292277022657 08:29:53 GMT"},
      {INT64_MAX, "Sun, 04 Dec 292277026596 15:30:07 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatHttpDate(c.seconds), c.text);
  }
}

// 2025-06-01 12:00:00 UTC.
constexpr int64_t kNow = 1748779200;

TEST(HttpDateTest, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    int64_t seconds;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      // The day name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = 0;
    ASSERT_TRUE(ParseHttpDate(c.text, kNow, &got));
    EXPECT_EQ(got, c.seconds);
  }
}

// Regression: two-digit years had a fixed pivot (69..99 in the 1900s), so
// "70" was 1970 even once 2070 was less than 50 years ahead. A year is now
// the next with its digits unless that lies more than 50 years after now,
// to the second; then the most recent past one.
TEST(HttpDateTest, TwoDigitYearsRollWithNow) {
  constexpr int64_t k2090 = 3786912000;    // 2090-01-01 00:00:00
  constexpr int64_t k2060 = 2840140800;    // 2060-01-01 00:00:00
  constexpr int64_t kNov1994 = 784111777;  // 1994-11-06 08:49:37
  struct Case {
    int64_t now;
    const char* text;
    int64_t seconds;
  };
  const Case cases[] = {
      {kNow, "Thursday, 01-Jan-70 00:00:00 GMT", 3155760000},   // 2070
      {kNow, "Saturday, 01-Jun-75 12:00:00 GMT", 3326616000},   // 50 years
      {kNow, "Sunday, 01-Jun-75 12:00:01 GMT", 170856001},      // 1975
      {kNow, "Friday, 01-Mar-24 00:00:00 GMT", 1709251200},     // 2024
      {kNow, "Wednesday, 31-Dec-25 23:59:59 GMT", 1767225599},  // 2025
      {kNow, "Friday, 31-Dec-99 00:00:00 GMT", 946598400},      // 1999
      // 2100 is more than 50 years ahead; 2000 has the leap day.
      {kNow, "Tuesday, 29-Feb-00 00:00:00 GMT", 951782400},
      // Across a century: 2105, 2050, 2139, and 2040 by one second.
      {k2090, "Sunday, 01-Jul-05 00:00:00 GMT", 4275849600},
      {k2090, "Saturday, 01-Jan-50 00:00:00 GMT", 2524608000},
      {k2090, "Saturday, 31-Dec-39 23:59:59 GMT", 5364662399},
      {k2090, "Sunday, 01-Jan-40 00:00:01 GMT", 2208988801},
      {kNov1994, "Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {kNov1994, "Sunday, 06-Nov-44 08:49:37 GMT", 2362034977},  // 2044
      {kNov1994, "Monday, 06-Nov-44 08:49:38 GMT", -793725022},  // 1944
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = 0;
    ASSERT_TRUE(ParseHttpDate(c.text, c.now, &got));
    EXPECT_EQ(got, c.seconds);
  }
  // Seen from 2060, "00" is 2100, which has no 29 February.
  int64_t got = 42;
  EXPECT_FALSE(ParseHttpDate("Monday, 29-Feb-00 00:00:00 GMT", k2060, &got));
  EXPECT_EQ(got, 42);
  // Without a now, the clock's: 2070 from 2020 to 2069.
  ASSERT_TRUE(ParseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT", &got));
  EXPECT_EQ(got, 3155760000);
}

TEST(HttpDateTest, RejectsMalformedDates) {
  const char* cases[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "sun, 06 Nov 1994 08:49:37 GMT",  // names are case-sensitive
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",  // fixdate wants two digits
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",  // no such day
      "Tue, 29 Feb 1900 00:00:00 GMT",  // 1900 is no leap year
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",  // RFC 850 wants the long day name
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov   6 08:49:37 1994",
      "1994-11-06T08:49:37Z",
      "784111777",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    int64_t got = 42;
    EXPECT_FALSE(ParseHttpDate(c, &got));
    EXPECT_EQ(got, 42);
  }
}

}  // namespace
}  // namespace folvane
