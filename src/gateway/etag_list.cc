/*
 * Reads entity tags from a field value and compares them with a current tag. EntityTagListMatches
 * has ScanEntityTag cut one tag off the front, compares it, and continues with the rest until a
 * match, a malformed item or the end. Tags are views into the caller's text, which must outlive
 * them.
 */
#include "gateway/etag_list.h"

#include "gateway/field_text.h"

namespace folvane {
namespace {

bool IsEtagChar(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80;
}

std::string_view WithoutWeakPrefix(std::string_view tag) {
  if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  return tag;
}

}  // namespace

bool ScanEntityTag(std::string_view text, std::string_view* tag,
                   std::string_view* rest) {
  std::string_view s = TrimFieldSpace(text);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // Room for both quotes is checked first, which also keeps s[start] in bounds.
  if (s.size() < start + 2 || s[start] != '"') return false;
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      *tag = s.substr(0, i + 1);
      *rest = s.substr(i + 1);
      return true;
    }
    if (!IsEtagChar(c)) return false;
  }
  return false;
}

bool StrongMatch(std::string_view a, std::string_view b) {
  // Testing a alone is enough, since b is equal to it by then.
  return a == b && !a.empty() && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  return WithoutWeakPrefix(a) == WithoutWeakPrefix(b);
}

bool EntityTagListMatches(std::string_view list, std::string_view current,
                          TagComparison comparison) {
  for (;;) {
    while (!list.empty() &&
           (IsFieldSpace(list.front()) || list.front() == ',')) {
      list.remove_prefix(1);
    }
    if (list.empty()) return false;
    if (list.front() == '*') return true;
    std::string_view tag, rest;
    // For the list "a", b, "c" the unquoted b ends the scan, so "c" is never compared.
    if (!ScanEntityTag(list, &tag, &rest)) return false;
    bool match = comparison == TagComparison::Strong ? StrongMatch(tag, current)
                                                     : WeakMatch(tag, current);
    if (match) return true;
    list = rest;
  }
}

}  // namespace folvane
