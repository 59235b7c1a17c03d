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

// A signed decimal number that fits int64: an optional "+" or "-", then
// digits only (no spaces, no second sign). False for anything else.
bool ParseDecimalInt64(std::string_view s, int64_t* value);

}  // namespace folvane
