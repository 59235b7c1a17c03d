/*
 * Runs TrimUnicodeSpace over a table of byte strings, which pins both sides of the rule: encoded
 * white space goes at either end, while inner spaces, zero-width characters and malformed bytes
 * stay.
 */
#include "gateway/field_text.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane {
namespace {

TEST(FieldTextTest, TrimUnicodeSpace) {
  // The literals are split after the escapes because a hex escape takes in all hex digits that
  // follow, so the letter "a" would become part of it.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\xc2\x85"
       "a"
       "\xc2\xa0",
       "a"},  // U+0085, U+00A0
      {"\xe1\x9a\x80"
       "a"
       "\xe2\x80\x8a",
       "a"},  // U+1680, U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9"
       "a"
       "\xe2\x80\xaf",
       "a"},
      {"\xe2\x81\x9f"
       "a"
       "\xe3\x80\x80",
       "a"},  // U+205F, U+3000
      // Not white space: U+200B, U+FEFF, lone bytes, a cut sequence.
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},
      {"\xef\xbb\xbf"
       "a",
       "\xef\xbb\xbf"
       "a"},
      {"\x85"
       "a"
       "\xa0",
       "\x85"
       "a"
       "\xa0"},
      {"a \xe3\x80", "a \xe3\x80"},
      {" a\xc2", "a\xc2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(TrimUnicodeSpace(c.in)), c.want) << c.in;
  }
}

}  // namespace
}  // namespace folvane
