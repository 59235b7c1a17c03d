#include "media/lower_text.h"

#include <cstdint>
#include <cstring>

#include "util/utf8.h"

namespace folvane {
namespace {

// Simple lower-case mapping of one code point, for the cased blocks. No
// mapping here lengthens the UTF-8 form (U+0130 and U+1E9E shorten it).
char32_t LowerCodePoint(char32_t c) {
  auto pair_even = [c](char32_t lo, char32_t hi) {
    return c >= lo && c <= hi && (c - lo) % 2 == 0;
  };
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  if (pair_even(0x100, 0x12F) || pair_even(0x132, 0x137) ||
      pair_even(0x14A, 0x177)) {
    return c + 1;
  }
  if ((c >= 0x139 && c <= 0x148 && c % 2 == 1) ||
      (c >= 0x179 && c <= 0x17E && c % 2 == 1)) {
    return c + 1;
  }
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (pair_even(0x460, 0x480) || pair_even(0x48A, 0x4BE) ||
      pair_even(0x4D0, 0x52E)) {
    return c + 1;
  }
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE && c % 2 == 1) return c + 1;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if ((c >= 0x10A0 && c <= 0x10C5) || c == 0x10C7 || c == 0x10CD) {
    return c + 0x1C60;
  }
  if (pair_even(0x1E00, 0x1E94) || pair_even(0x1EA0, 0x1EFE)) return c + 1;
  if (c == 0x1E9E) return 0xDF;
  if (c >= 0x2160 && c <= 0x216F) return c + 16;
  if (c >= 0x24B6 && c <= 0x24CF) return c + 26;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  if (c >= 0x10400 && c <= 0x10427) return c + 40;
  return c;
}

}  // namespace

std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32)
                                         : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = DecodeUtf8(text.substr(i), &cp);
    if (len == 0) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    AppendUtf8(&out, LowerCodePoint(cp));
    i += len;
  }
  return out;
}

bool IsLoweredAscii(std::string_view text) {
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x80 || (b >= 'A' && b <= 'Z')) return false;
  }
  return true;
}

bool LowerAsciiBytes(const char* src, size_t n, char* dst) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  uint64_t seen_high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    seen_high |= w;
    // With the high bits cleared no byte carries into the next: a byte
    // gets its high bit from the first sum when it is at least 'A', from
    // the second when it is above 'Z'.
    uint64_t low7 = w & ~kHigh;
    uint64_t at_least_a = low7 + (0x80 - 'A') * kOnes;
    uint64_t above_z = low7 + (0x80 - 'Z' - 1) * kOnes;
    uint64_t upper = at_least_a & ~above_z & ~w & kHigh;
    w |= upper >> 2;  // 0x80 >> 2 is the case bit 0x20
    std::memcpy(dst + i, &w, 8);
  }
  if ((seen_high & kHigh) != 0) return false;
  for (; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(src[i]);
    if (b >= 0x80) return false;
    dst[i] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
  return true;
}

}  // namespace folvane
