#pragma once
// The URL prefix under which the tree is published, taken off a decoded URL
// path. Used for the request's own path and for the paths of the URLs that
// requests carry in header fields (Destination, If).

#include <optional>
#include <string>
#include <string_view>

namespace folvane {

// The resource path: url_path with the prefix removed from its front, or
// nullopt when it does not begin with the prefix (byte for byte, no segment
// boundary check). An empty prefix strips nothing.
std::optional<std::string> StripPrefix(std::string_view prefix,
                                       std::string_view url_path);

}  // namespace folvane
