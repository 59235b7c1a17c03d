#pragma once
// In media/, below gateway/ and the handlers: the gateway sniffs a body
// without a type, and the content-type rule sniffs a file without a
// registered extension.

#include <string_view>

namespace folvane {

// Picks a media type from the first bytes of a body (at most 512 are looked
// at); "application/octet-stream" when no signature matches.
std::string_view SniffContentType(std::string_view sample);

}  // namespace folvane
