#pragma once
// A URL reference parser after RFC 3986, kept small: it splits scheme,
// authority, path, query and fragment, percent-decodes the path, and refuses
// exactly what the request intake and the Destination and If headers must
// refuse (control bytes, bad escapes, bad host characters, an unclosed IPv6
// bracket, a non-numeric port).

#include <string>
#include <string_view>

#include "util/status.h"

namespace folvane {

struct Url {
  std::string scheme;      // lower-cased; "" for a relative reference
  std::string host;        // host and port as written; "" when absent
  std::string path;        // percent-decoded
  std::string raw_path;    // as written
  std::string raw_query;   // not decoded, without "?"
  bool force_query = false;  // a "?" stood there with nothing after it
  std::string fragment;    // decoded, without "#"

  // scheme://host, the path percent-encoded, and "?query" when there is one.
  std::string ToString() const;
  // The path percent-encoded: as written when that is a valid encoding of
  // it, else encoded afresh.
  std::string EscapedPath() const;
};

// Parses an absolute URL or a relative reference.
Result<Url> ParseUrlReference(std::string_view text);
// Parses a URL that must carry a scheme.
Result<Url> ParseAbsoluteUrl(std::string_view text);

// Appends text with every byte for which keep is false written as %XX
// (upper-case hex digits).
void AppendPercentEncoded(std::string& out, std::string_view text,
                          bool (*keep)(unsigned char));

// Decodes %XX escapes; false for a "%" without two hex digits.
bool PercentDecode(std::string_view in, std::string* out);

}  // namespace folvane
