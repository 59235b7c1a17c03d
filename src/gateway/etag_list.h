#pragma once
// Entity tags as clients send them in If-Match, If-None-Match and If-Range
// (RFC 9110 section 8.8.3): scanning a tag off the front of a field value,
// the two comparison functions, and the list scan the preconditions share.

#include <string_view>

namespace folvane {

// Scans one entity tag: leading and trailing spaces, tabs, CR and LF are
// skipped, then an optional "W/", a double quote, any run of etagc bytes
// (0x21, 0x23..0x7E, 0x80..0xFF) and the closing quote. On success *tag is
// the text up to and including that quote and *rest what follows it.
// Returns false for anything else (no quote, a bad byte, no closing quote).
bool ScanEntityTag(std::string_view text, std::string_view* tag,
                   std::string_view* rest);

// Equal byte for byte and neither weak.
bool StrongMatch(std::string_view a, std::string_view b);
// Equal once a leading "W/" is removed from each.
bool WeakMatch(std::string_view a, std::string_view b);

enum class TagComparison { Strong, Weak };

// Scans a field value as a list of entity tags: spaces, tabs, CR, LF and
// commas before an item are skipped. True when an item is "*" or a tag that
// matches current by the given comparison, before the first malformed item
// (which ends the scan). False otherwise, also for an empty list.
bool EntityTagListMatches(std::string_view list, std::string_view current,
                          TagComparison comparison);

}  // namespace folvane
