// SHA-256 and base64 against the published test vectors, at run time and
// at compile time alike.

#include "util/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane {
namespace {

std::string Hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

template <size_t N>
std::string Text(const std::array<char, N>& chars) {
  return std::string(chars.begin(), chars.end());
}

// FIPS 180-4's examples and the vectors of its validation system: the
// empty message, one block, the 56 and 112 bytes whose padding takes a
// block of its own, and a million bytes.
TEST(Sha256Test, PublishedVectors) {
  struct Case {
    std::string message;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
       "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Sha256(c.message)), c.hex) << c.message.size() << " bytes";
  }
}

TEST(Sha256Test, Base64) {
  // RFC 4648's vectors: every amount of padding.
  EXPECT_EQ(Text(Base64(std::array<uint8_t, 0>{})), "");
  EXPECT_EQ(Text(Base64(std::array<uint8_t, 1>{'f'})), "Zg==");
  EXPECT_EQ(Text(Base64(std::array<uint8_t, 2>{'f', 'o'})), "Zm8=");
  EXPECT_EQ(Text(Base64(std::array<uint8_t, 3>{'f', 'o', 'o'})), "Zm9v");
  EXPECT_EQ(Text(Base64(std::array<uint8_t, 6>{'f', 'o', 'o', 'b', 'a', 'r'})),
            "Zm9vYmFy");
  // The high bits and the last two letters of the alphabet.
  EXPECT_EQ(Text(Base64(std::array<uint8_t, 3>{0xfb, 0xff, 0xbf})), "+/+/");
}

TEST(Sha256Test, AtCompileTime) {
  // The digest of the empty text as a Content-Security-Policy names it.
  static constexpr auto kEmpty = Base64(Sha256(""));
  static_assert(kEmpty.size() == 44);
  EXPECT_EQ(Text(kEmpty), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  static constexpr Sha256Digest kAbc = Sha256("abc");
  static_assert(kAbc[0] == 0xba && kAbc[31] == 0xad);
}

}  // namespace
}  // namespace folvane
