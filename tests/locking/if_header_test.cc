#include "locking/if_header.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane {
namespace {

// One line per list: "tag: cond cond", each condition "s=token" or
// "e=etag", with "!" in front when negated, brackets kept out.
std::string Render(const IfHeader& h) {
  std::string out;
  for (const ConditionList& list : h.lists) {
    out += "[" + list.resource_tag + "]:";
    for (const IfCondition& c : list.conditions) {
      out += " ";
      if (c.negated) out += "!";
      if (!c.state_token.empty() || c.entity_tag.empty()) {
        out += "s=" + c.state_token;
      }
      if (!c.entity_tag.empty()) out += "e=" + c.entity_tag;
    }
    out += ";";
  }
  return out;
}

TEST(IfHeaderTest, AcceptedForms) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"(<urn:a>)", "[]: s=urn:a;"},
      {"(Not <urn:a> [\"e1\"])", "[]: !s=urn:a e=\"e1\";"},
      {"(<urn:a>)(<urn:b>)", "[]: s=urn:a;[]: s=urn:b;"},
      {"(<urn:a>) (<urn:b>)", "[]: s=urn:a;[]: s=urn:b;"},
      {"<urn:r> (<urn:a>) (<urn:b>) <urn:s> (<urn:c>)",
       "[urn:r]: s=urn:a;[urn:r]: s=urn:b;[urn:s]: s=urn:c;"},
      {"(urn:a)", "[]: s=urn:a;"},
      {"(not <urn:a>)", "[]: s=not s=urn:a;"},
      {"(NOT<urn:a>)", "[]: s=NOT s=urn:a;"},
      {"(<urn:a b>)", "[]: s=urn:a b;"},
      {"(<>)", "[]: s=;"},
      {"<> (<urn:a>)", "[]: s=urn:a;"},
      {"([W/\"x\"] Not [\"y\"])", "[]: e=W/\"x\" !e=\"y\";"},
      // Brackets inside brackets: an angle text runs to the first ">", a
      // square text to the first "]", whatever stands between.
      {"(<a<b> [c[d])", "[]: s=a<b e=c[d;"},
      {"(<a(b)c>)", "[]: s=a(b)c;"},
      {"\t(\t<urn:a>\t)\t", "[]: s=urn:a;"},
      // White space that is not space or tab is an ordinary character
      // inside the value, but the value is trimmed of all of it at the ends.
      {"\xc2\xa0\n (<urn:a>)\xe3\x80\x80\r", "[]: s=urn:a;"},
      {"(a\nb)", "[]: s=a\nb;"},
      {"(Not a Not b)", "[]: !s=a !s=b;"},
      {"<http://h/dav/x>(a)<http://h/dav/y>(b)(c)",
       "[http://h/dav/x]: s=a;[http://h/dav/y]: s=b;[http://h/dav/y]: s=c;"},
  };
  for (const Case& c : cases) {
    std::optional<IfHeader> h = ParseIfHeader(c.value);
    ASSERT_TRUE(h.has_value()) << c.value;
    EXPECT_EQ(Render(*h), c.want) << c.value;
  }
}

TEST(IfHeaderTest, ConditionFieldsExact) {
  std::optional<IfHeader> h = ParseIfHeader("(Not <urn:a> [W/\"t\"])");
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->lists.size(), 1u);
  EXPECT_EQ(h->lists[0].resource_tag, "");
  std::vector<IfCondition> want = {{true, "urn:a", ""}, {false, "", "W/\"t\""}};
  EXPECT_EQ(h->lists[0].conditions, want);
}

TEST(IfHeaderTest, Malformed) {
  const char* cases[] = {
      "",
      "   \t ",
      "()",
      "(<urn:a>",
      "(<urn:a",
      "([\"e\"]",
      "[\"e\"] (<urn:a>)",
      "<urn:r>",
      "<urn:r> <urn:s> (<urn:a>)",
      "<urn:r> (<urn:a>) <urn:s>",
      "(<urn:a>) <urn:r> (<urn:b>)",
      "(Not)",
      "(Not Not <urn:a>)",
      "(<urn:a>) )",
      "(<urn:a>) x",
      "((<urn:a>))",
      "(<urn:a> >)",
      "(<urn:a> ])",
      "urn:a",
      "Not (<urn:a>)",
      ") (<urn:a>)",
      "<urn:r> x (<urn:a>)",
      "<urn:r",
      "(<urn:a>) (",
      "(<urn:a>)\v(<urn:b>)",  // vertical tab is not skipped between tokens
  };
  for (const char* value : cases) {
    EXPECT_FALSE(ParseIfHeader(value).has_value()) << value;
  }
}

}  // namespace
}  // namespace folvane
