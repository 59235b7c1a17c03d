#include "xml/escape.h"

#include <gtest/gtest.h>

namespace folvane {
namespace {

TEST(EscapeTextTest, Table) {
  struct Case {
    std::string in, out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain a-z_0.9 +,/:;=@~$%", "plain a-z_0.9 +,/:;=@~$%"},
      {"\"'&<>", "&#34;&#39;&amp;&lt;&gt;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"&amp;", "&amp;amp;"},
      // Valid non-ASCII, the highest code point and a real U+FFFD pass.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF" + fffd,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF" + fffd},
      {"\x7F\xC2\x85", "\x7F\xC2\x85"},
      // Controls outside Char, and U+FFFE / U+FFFF, are one U+FFFD each.
      {std::string("a\0b", 3), "a" + fffd + "b"},
      {"\x01\x1F", fffd + fffd},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", fffd + fffd},
      // Each byte that does not start a valid sequence is one U+FFFD.
      {"\xFF", fffd},
      {"\x80x", fffd + "x"},
      {"\xC3", fffd},
      {"\xC3(", fffd + "("},
      {"\xE2\x82", fffd + fffd},
      {"\xC0\xAF", fffd + fffd},                        // overlong "/"
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate U+D800
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeText(c.in), c.out);
  }
}

// Only a text that holds markup, or what XML cannot carry, is escaped, and
// then every character of it: the white-space controls and invalid bytes
// too.
TEST(EscapeTextTest, WithMarkupOnly) {
  struct Case {
    std::string in, out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"/a b/c", "/a b/c"},
      {"/a\tb\n", "/a\tb\n"},
      // Regression: a root decoded from %01 or %FF was written raw, which
      // made the LOCK reply ill-formed XML.
      {"/a\tb\x01", "/a&#x9;b" + fffd},
      {"/a\xFF", "/a" + fffd},
      {"/\xC3\xA9", "/\xC3\xA9"},
      {"/a&b", "/a&amp;b"},
      {"/a b&\tc\x01\xFF", "/a b&amp;&#x9;c" + fffd + fffd},
      {"\"'<>", "&#34;&#39;&lt;&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeTextWithMarkup(c.in), c.out);
  }
}

}  // namespace
}  // namespace folvane
