#pragma once
// Small pieces of HTTP field syntax that several parsers share.

#include <cstdint>
#include <string_view>

namespace folvane {

// Space, tab, CR or LF: what field values are trimmed of.
inline bool IsFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The value without leading and trailing IsFieldSpace characters.
std::string_view TrimFieldSpace(std::string_view s);

// The value without leading and trailing Unicode white space (the
// White_Space property: ASCII tab to carriage return and space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), read as UTF-8. Bytes that are not valid UTF-8 are not space.
std::string_view TrimUnicodeSpace(std::string_view s);

// A signed decimal number that fits int64: an optional "+" or "-", then
// digits only (no spaces, no second sign). False for anything else.
bool ParseDecimalInt64(std::string_view s, int64_t* value);

}  // namespace folvane
