#include "gateway/field_text.h"

#include <charconv>

namespace folvane {

std::string_view TrimFieldSpace(std::string_view s) {
  while (!s.empty() && IsFieldSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsFieldSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool ParseDecimalInt64(std::string_view s, int64_t* value) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // The magnitude is parsed unsigned so that INT64_MIN fits.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (mag > kMax + (neg ? 1 : 0)) return false;
  *value = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace folvane
