/*
 * Checks that ComputeETag writes the modification time as a nanosecond count followed by the size,
 * both in signed lowercase hex with no separator or padding, inside double quotes.
 */
#include "props/etag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace folvane {
namespace {

TEST(ETagTest, NanosecondsThenSizeInSignedHex) {
  struct Case {
    int64_t sec, nsec, size;
    const char* tag;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // 0 s, 1 ns and 255 bytes give 1 and then ff, so the tag reads 1ff; a minus sign belongs to
  // whichever part is negative.
  const Case cases[] = {
      // 2024-01-01 00:00:00.123456789 UTC, 11 bytes.
      {1704067200, 123456789, 11, "\"17a6101708c0cd15b\""},
      {0, 0, 0, "\"00\""},
      {0, 1, 255, "\"1ff\""},
      {-1, 0, 0, "\"-3b9aca000\""},                             // before 1970
      {-1, 999999999, 16, "\"-110\""},                          // -1 ns
      {kMax / 1000000000 + 1, 0, 1, "\"-7ffffffff7580e001\""},  // 2262 wraps
      {0, 0, kMax, "\"07fffffffffffffff\""},
      {0, 0, kMin, "\"0-8000000000000000\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EntryInfo info;
    info.mtime_sec = c.sec;
    info.mtime_nsec = c.nsec;
    info.size = c.size;
    EXPECT_EQ(ComputeETag(info), c.tag);
  }
}

}  // namespace
}  // namespace folvane
