/*
 * Tests entity tag handling from the smallest piece up: scanning one tag off the front of a text,
 * comparing two tags strongly and weakly, and matching a whole list against the current tag. The
 * scan and list tests run tables of literals, with the input text as the trace for a failing row.
 */
#include "gateway/etag_list.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane {
namespace {

TEST(EtagListTest, ScansOneTag) {
  struct Case {
    const char* text;
    const char* tag;  // nullptr: no tag
    // What follows the tag, separators included; not compared in rows where no tag is expected.
    const char* rest;
  };
  const Case cases[] = {
      {"\"abc\"", "\"abc\"", ""},
      {" \t\"abc\", \"d\"", "\"abc\"", ", \"d\""},
      {"W/\"abc\"x", "W/\"abc\"", "x"},
      {"\"\"", "\"\"", ""},
      {"\"\x80\xff!#~\"", "\"\x80\xff!#~\"", ""},
      {"abc", nullptr, ""},
      {"\"abc", nullptr, ""},
      {"\"a b\"", nullptr, ""},  // space is no etagc
      {"\"a\x7f\"", nullptr, ""},
      {"w/\"abc\"", nullptr, ""},  // the weak prefix is case-sensitive
      {"W/abc", nullptr, ""},
      {"\"", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view tag, rest;
    bool ok = ScanEntityTag(c.text, &tag, &rest);
    // Must be an ASSERT: if a scan succeeded where none was expected, going on would compare tag
    // with a null pointer below.
    ASSERT_EQ(ok, c.tag != nullptr);
    if (!ok) continue;
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(rest, c.rest);
  }
}

// Strong comparison needs equal tags with neither marked W/, so even two identical weak tags fail
// it; weak comparison ignores the prefix and compares only the quoted part.
TEST(EtagListTest, StrongAndWeakComparison) {
  EXPECT_TRUE(StrongMatch("\"1\"", "\"1\""));
  EXPECT_FALSE(StrongMatch("W/\"1\"", "W/\"1\""));
  EXPECT_FALSE(StrongMatch("W/\"1\"", "\"1\""));
  EXPECT_FALSE(StrongMatch("\"1\"", "\"2\""));
  EXPECT_TRUE(WeakMatch("W/\"1\"", "\"1\""));
  EXPECT_TRUE(WeakMatch("W/\"1\"", "W/\"1\""));
  EXPECT_FALSE(WeakMatch("W/\"1\"", "\"2\""));
}

TEST(EtagListTest, ListScan) {
  struct Case {
    const char* list;
    // The two differ only for W/"t", which matches the current "t" weakly but not strongly.
    bool strong, weak;
  };
  // The quotes belong to the tag, so this is three characters long.
  const std::string cur = "\"t\"";
  const Case cases[] = {
      {"*", true, true},
      {" ,\t*", true, true},
      {"\"t\"", true, true},
      {"\"x\", \"t\"", true, true},
      {"\"x\",,\r\n\"t\"", true, true},
      {"\"x\"\"t\"", true, true},  // no comma needed between tags
      {"W/\"t\"", false, true},
      {"\"x\"", false, false},
      {"", false, false},
      {" , ", false, false},
      {"bogus, \"t\"", false, false},  // a malformed item ends the scan
      {"\"x\", bogus, *", false, false},
      {"\"t\", bogus", true, true},
      {"x*", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(EntityTagListMatches(c.list, cur, TagComparison::Strong),
              c.strong);
    EXPECT_EQ(EntityTagListMatches(c.list, cur, TagComparison::Weak), c.weak);
  }
}

}  // namespace
}  // namespace folvane
