#include "gateway/field_text.h"

#include <charconv>

#include "util/utf8.h"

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

// Length of the character at the front of s when it is white space, or 0.
size_t LeadingSpaceLength(std::string_view s) {
  char32_t c = 0;
  size_t n = DecodeUtf8(s, &c);
  return n != 0 && IsUnicodeSpace(c) ? n : 0;
}

// The same for the end of s (every white space character is at most three
// bytes long).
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
