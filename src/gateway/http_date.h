#pragma once
// HTTP dates (RFC 9110 section 5.6.7) without the C library's locale or time
// zone machinery: the civil date is computed from a day count directly, so
// the result depends on nothing but the argument.

#include <cstdint>
#include <string>
#include <string_view>

namespace folvane {

// The IMF-fixdate form in UTC, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(int64_t unix_seconds);

// Parses an IMF-fixdate, then the obsolete RFC 850 form ("Sunday,
// 06-Nov-94 08:49:37 GMT"), then the asctime form ("Sun Nov  6 08:49:37
// 1994"). The whole value must be one of them, with names in their exact
// case and fields in range. Returns false and leaves *unix_seconds alone
// when none fits.
bool ParseHttpDate(std::string_view value, int64_t* unix_seconds);

}  // namespace folvane
