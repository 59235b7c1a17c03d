#pragma once
// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace folvane {

// The length of the valid UTF-8 sequence at the front of s and its code
// point, or 0 when s is empty or its first byte does not start one.
size_t DecodeUtf8(std::string_view s, char32_t* cp);

// Appends the UTF-8 form of a code point up to U+10FFFF.
void AppendUtf8(std::string* out, char32_t c);

}  // namespace folvane
