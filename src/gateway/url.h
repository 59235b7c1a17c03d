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
  std::string scheme;        // lower-cased; "" for a relative reference
  std::string host;          // host and port as written; "" when absent
  std::string path;          // percent-decoded
  std::string raw_path;      // as written
  std::string raw_query;     // not decoded, without "?"
  bool force_query = false;  // a "?" stood there with nothing after it
  std::string fragment;      // decoded, without "#"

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

// True when text is an authority's host, with an optional port, and nothing
// else (RFC 3986): a reg-name (unreserved characters, sub-delims and %XX
// escapes; an IPv4 address is one too) or an IP-literal in brackets (an
// IPv6 address or an IPvFuture), then optionally ":" and digits. The host
// must not be empty, since an http URL needs one. A "/", "?", "#" or "@",
// a second colon outside the brackets, a blank, a control byte or a byte
// above 127 all make it false. For a Host field, which is placed before a
// request target: anything an authority cannot hold would change the path.
bool IsHostAndPort(std::string_view text);

// Appends text with every byte for which keep is false written as %XX
// (upper-case hex digits).
void AppendPercentEncoded(std::string& out, std::string_view text,
                          bool (*keep)(unsigned char));

// Decodes %XX escapes; false for a "%" without two hex digits.
bool PercentDecode(std::string_view in, std::string* out);

}  // namespace folvane
