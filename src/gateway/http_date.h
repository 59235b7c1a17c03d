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
//
// The two-digit year of the RFC 850 form is read against now (seconds
// since the epoch): as the next year with those digits, from now's year on,
// unless that puts the date more than 50 years after now; then as the most
// recent past year with them (RFC 9110 section 5.6.7). So "Thursday,
// 01-Jan-70 00:00:00 GMT" is 1970 until the end of 2019 and 2070 from 2020.
bool ParseHttpDate(std::string_view value, int64_t now, int64_t* unix_seconds);

// The same against the system clock.
bool ParseHttpDate(std::string_view value, int64_t* unix_seconds);

}  // namespace folvane
