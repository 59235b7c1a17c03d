/*
 * Checks how a Range header value and a file size become a list of byte ranges, and whether such a
 * list fits within a limit. The parsing tables run each value through ParseRange and flatten the
 * result with Dump, so that one string comparison covers both the outcome and the ranges in their
 * order. The limit check is tested directly on hand-written lists.
 */
#include "dav/range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace folvane {
namespace {

// "none", "invalid", "unsatisfiable", or the ranges as "first+length ...".
std::string Dump(const RangeRequest& r) {
  // Only the Ranges outcome goes on to the list below. The texts with a question mark equal no
  // expected value, so an outcome that contradicts its list fails the comparison.
  switch (r.outcome) {
    case RangeOutcome::NoRange:
      return r.ranges.empty() ? "none" : "none with ranges?";
    case RangeOutcome::Invalid:
      return "invalid";
    case RangeOutcome::NotSatisfiable:
      return "unsatisfiable";
    case RangeOutcome::Ranges:
      break;
  }
  std::string out;
  for (const ByteRange& b : r.ranges) {
    if (!out.empty()) out += " ";
    // The second number is a length, not the last position: "5+5" stands for bytes 5 to 9.
    out += std::to_string(b.first) + "+" + std::to_string(b.length);
  }
  return out.empty() ? "ranges but empty?" : out;
}

struct Case {
  const char* value;
  int64_t size;
  const char* want;
};

TEST(RangeTest, ParsesAgainstTheSize) {
  // With size 10, "-3" starts at 10 - 3 = 7, "-20" is cut to the whole file, and "5-100" ends at
  // 9, giving length 5. A range starting at or past the size is skipped, and the outcome is
  // unsatisfiable only if none is left; a malformed item elsewhere in the list still makes the
  // whole value invalid.
  const Case cases[] = {
      {"", 10, "none"},
      {"bytes=", 10, "none"},
      {"bytes= , ,", 10, "none"},
      {"bytes=0-0", 10, "0+1"},
      {"bytes=-3", 10, "7+3"},
      {"bytes=-20", 10, "0+10"},
      {"bytes=5-", 10, "5+5"},
      {"bytes=5-100", 10, "5+5"},
      {"bytes=0-9", 10, "0+10"},
      {"bytes= 1 - 2 ,\t3-4 ", 10, "1+2 3+2"},
      {"bytes=+1-+2", 10, "1+2"},
      {"bytes=-+3", 10, "7+3"},
      {"bytes=0-1,0-1", 10, "0+2 0+2"},  // neither merged
      {"bytes=5-6,0-1", 10, "5+2 0+2"},  // nor sorted
      {"bytes=0-1,10-20", 10, "0+2"},    // the miss is dropped
      {"bytes=10-", 10, "unsatisfiable"},
      {"bytes=-0", 10, "unsatisfiable"},
      {"bytes=10-5", 10, "unsatisfiable"},  // skipped before its end is read
      {"bytes=10-x", 10, "unsatisfiable"},
      {"bytes=10-,20-30", 10, "unsatisfiable"},
      {"bytes=0-", 0, "unsatisfiable"},
      {"bytes=-5", 0, "unsatisfiable"},
      {"bytes=3-2", 10, "invalid"},
      {"bytes=x-5", 10, "invalid"},
      {"bytes=5", 10, "invalid"},
      {"items=0-1", 10, "invalid"},
      {"Bytes=0-1", 10, "invalid"},
      {" bytes=0-1", 10, "invalid"},
      {"bytes=-", 10, "invalid"},
      {"bytes=--3", 10, "invalid"},
      {"bytes=-3-", 10, "invalid"},
      {"bytes=-1-2", 10, "invalid"},
      {"bytes=1--2", 10, "invalid"},
      {"bytes=+-1-2", 10, "invalid"},
      {"bytes=+", 10, "invalid"},
      {"bytes=1 2-3", 10, "invalid"},
      {"bytes=0-1,x", 10, "invalid"},  // invalid wherever it stands
      {"bytes=10-,x-1", 10, "invalid"},
      {"bytes=0x1-2", 10, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Dump(ParseRange(c.value, c.size)), c.want);
  }
}

TEST(RangeTest, NumbersNearTheLimitsDoNotOverflow) {
  constexpr int64_t kBig = INT64_MAX;
  // With size INT64_MAX the last byte is at 9223372036854775806, so a range from there has length
  // 1 and one from the next number misses. A number one above INT64_MAX is invalid even as an end
  // that would otherwise be cut to the size.
  const Case cases[] = {
      {"bytes=9223372036854775807-", kBig, "unsatisfiable"},
      {"bytes=9223372036854775806-", kBig, "9223372036854775806+1"},
      {"bytes=0-9223372036854775807", kBig, "0+9223372036854775807"},
      {"bytes=-9223372036854775807", kBig, "0+9223372036854775807"},
      {"bytes=-9223372036854775807", 10, "0+10"},
      {"bytes=1-9223372036854775807", 10, "1+9"},
      {"bytes=9223372036854775808-", 10, "invalid"},
      {"bytes=0-9223372036854775808", 10, "invalid"},
      {"bytes=-9223372036854775808", 10, "invalid"},
      {"bytes=-99999999999999999999999", 10, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Dump(ParseRange(c.value, c.size)), c.want);
  }
}

TEST(RangeTest, FitWithinChecksEachStep) {
  // Lengths are added up and overlaps count twice: 5 + 5 just fits 10, while 6 + 6 does not,
  // though both cover the same bytes. In the last list a wrapping total would go to -2 and then to
  // 0.
  constexpr int64_t kBig = INT64_MAX;
  EXPECT_TRUE(RangesFitWithin({}, 0));
  EXPECT_TRUE(RangesFitWithin({{0, 5}, {5, 5}}, 10));
  EXPECT_FALSE(RangesFitWithin({{0, 6}, {0, 6}}, 10));
  // The plain sum would wrap to a negative number and pass.
  EXPECT_FALSE(RangesFitWithin({{0, kBig}, {0, kBig}, {0, 2}}, kBig));
}

}  // namespace
}  // namespace folvane
