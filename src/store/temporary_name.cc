#include "store/temporary_name.h"

namespace folvane {
namespace {

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

bool IsTemporaryName(std::string_view name) {
  if (name.substr(0, kAsidePrefix.size()) == kAsidePrefix) {
    std::string_view rest = name.substr(kAsidePrefix.size());
    size_t dash = rest.find('-');
    return dash != std::string_view::npos &&
           AllOf(rest.substr(0, dash), IsDigit) &&
           AllOf(rest.substr(dash + 1), IsDigit);
  }
  if (name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix) return false;
  std::string_view rest = name.substr(kTemporaryPrefix.size());
  return rest.size() == 16 && AllOf(rest, IsLowerHex);
}

}  // namespace folvane
