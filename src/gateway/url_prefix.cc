/*
 * Cuts a literal prefix off a path: "/dav" takes "/dav/a" to "/a" and "/davx" to "x".
 */
#include "gateway/url_prefix.h"

namespace folvane {

std::optional<std::string> StripPrefix(std::string_view prefix,
                                       std::string_view url_path) {
  if (prefix.empty()) return std::string(url_path);
  if (url_path.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(url_path.substr(prefix.size()));
}

}  // namespace folvane
