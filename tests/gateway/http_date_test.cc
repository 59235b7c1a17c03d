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
      // Two-digit years: 69..99 in the 1900s, 00..68 in the 2000s.
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Sunday, 31-Dec-68 00:00:00 GMT", 3124137600},
      // The day name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = 0;
    ASSERT_TRUE(ParseHttpDate(c.text, &got));
    EXPECT_EQ(got, c.seconds);
  }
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
