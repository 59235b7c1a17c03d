#include "gateway/field_text.h"

#include <charconv>

namespace folvane {
namespace {

bool IsUnicodeSpace(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0) {
    return true;
  }
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200A)) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the valid UTF-8 sequence at the front of s that encodes a white
// space character, or 0. Every such character is one to three bytes long.
size_t LeadingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return IsUnicodeSpace(b(0)) ? 1 : 0;
  if (b(0) == 0xC2 && s.size() >= 2) {
    return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  }
  if ((b(0) == 0xE1 || b(0) == 0xE2 || b(0) == 0xE3) && s.size() >= 3) {
    if ((b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    char32_t c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) |
                 char32_t(b(2) & 0x3F);
    return IsUnicodeSpace(c) ? 3 : 0;
  }
  return 0;
}

// The same for the end of s.
size_t TrailingSpaceLength(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpaceLength(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimFieldSpace(std::string_view s) {
  while (!s.empty() && IsFieldSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsFieldSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (size_t n = LeadingSpaceLength(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpaceLength(s)) s.remove_suffix(n);
  return s;
}

bool ParseDecimalInt64(std::string_view s, int64_t* value) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The magnitude is parsed unsigned so that INT64_MIN fits; from_chars
  // takes digits only for an unsigned type, and the whole text must be used.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (mag > kMax + (neg ? 1 : 0)) return false;
  *value = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace folvane
