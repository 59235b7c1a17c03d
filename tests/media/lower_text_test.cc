#include "media/lower_text.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane {
namespace {

TEST(LowerTextTest, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {".JSON", ".json"},
      {".Tar-Gz_1", ".tar-gz_1"},
      {".\xC3\x84Z", ".\xC3\xA4z"},                // Ä
      {".\xCE\xA3\xD0\x96", ".\xCF\x83\xD0\xB6"},  // Greek Sigma, Cyrillic Zhe
      {".\xC4\xB0", ".i"},                         // dotted capital I
      {".\xE1\xBA\x9E", ".\xC3\x9F"},              // capital sharp s
      {".\xEF\xBC\xA1", ".\xEF\xBD\x81"},          // fullwidth A
      {".\xC8\x80", ".\xC8\x80"},  // Latin Extended-B: not covered, kept
      {".\xFF\xC3", ".\xFF\xC3"},  // not UTF-8: kept
      {".\xC3\x84\xFF", ".\xC3\xA4\xFF"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(LowerText(in), out);
  }
}

TEST(LowerTextTest, IsLoweredAscii) {
  EXPECT_TRUE(IsLoweredAscii(""));
  EXPECT_TRUE(IsLoweredAscii("tar.gz-1_@[`{"));
  EXPECT_FALSE(IsLoweredAscii("tAr"));
  EXPECT_FALSE(IsLoweredAscii("Z"));
  EXPECT_FALSE(IsLoweredAscii("\xC3\xA4"));  // lower already, but not ASCII
}

// The word-at-a-time lowering against the byte rule, for every ASCII byte
// at every position of a word and in the tail after the last whole word.
TEST(LowerTextTest, LowerAsciiBytesAgreesWithTheByteRule) {
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  for (size_t shift = 0; shift < 8; ++shift) {
    std::string in = all.substr(shift) + all.substr(0, shift) + "XyZ";
    std::string want = in;
    for (char& c : want) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    std::string got(in.size(), '\0');
    ASSERT_TRUE(LowerAsciiBytes(in.data(), in.size(), got.data()));
    EXPECT_EQ(got, want) << "shift " << shift;
  }
}

TEST(LowerTextTest, LowerAsciiBytesRefusesOtherBytes) {
  // In a whole word, at a word's edges and in the tail.
  for (size_t at : {0, 7, 8, 15, 16, 18}) {
    std::string in(19, 'A');
    in[at] = '\x80';
    std::string out(in.size(), '\0');
    EXPECT_FALSE(LowerAsciiBytes(in.data(), in.size(), out.data()))
        << "at " << at;
  }
  char none = 0;
  EXPECT_TRUE(LowerAsciiBytes("", 0, &none));
}

}  // namespace
}  // namespace folvane
