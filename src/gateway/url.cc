/*
 * Splits URL text into scheme, host, path, query and fragment, and builds text from those parts
 * again. Both public parsers run the same routine, which cuts the fragment off first, then the
 * scheme, the query and the authority, and takes what is left as the path. The path is kept raw
 * and percent-decoded side by side, so that writing the URL out can repeat the spelling received.
 * The host check made while parsing is lenient; a separate, stricter test decides whether a text
 * is a host and optional port and nothing more.
 */
#include "gateway/url.h"

#include <arpa/inet.h>

#include <string>

namespace folvane {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Host characters: unreserved, sub-delims, ":" for the port, "%" escapes,
// brackets for IPv6 literals, and bytes above 127 (international names).
bool IsHostChar(unsigned char c) {
  if (c >= 0x80) return true;
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)))
    return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// True for an empty string, which is how "host:" with no port digits passes.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Status BadUrl(std::string_view why) {
  return Status::InvalidInput(std::string("invalid URL: ") + std::string(why));
}

// host[:port], or [v6]:port. The port, when a colon announces one, must be
// made of digits (it may be empty).
Status CheckHost(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (!IsHostChar(c)) return BadUrl("invalid character in host name");
    if (c == '%') {
      // The second digit sits at i + 2, so that index must exist: in "a%4" the "%" is at 1, 3 >= 3
      // holds and the escape is refused.
      if (i + 2 >= host.size() || HexValue(host[i + 1]) < 0 ||
          HexValue(host[i + 2]) < 0) {
        return BadUrl("invalid escape in host");
      }
    }
  }
  // Brackets are handled first because the colons inside an IPv6 literal do not announce a port;
  // what counts is the text after "]".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return BadUrl("missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return Status();
    if (rest[0] != ':' || !AllDigits(rest.substr(1))) {
      return BadUrl("invalid port after host");
    }
    return Status();
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !AllDigits(host.substr(colon + 1))) {
    return BadUrl("invalid port");
  }
  return Status();
}

bool IsUnreserved(unsigned char c) {
  return IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// An empty name passes, so the caller has to rule that out itself.
bool IsRegName(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 ||
          HexValue(s[i + 2]) < 0) {
        return false;
      }
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c)) {
      return false;
    }
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool IsIpvFuture(std::string_view s) {
  // The shortest form is four characters, as in "v1.a".
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t dot = s.find('.', 1);
  // A dot at index 1 leaves no hex digit for the version; a dot at the end leaves no address.
  if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) {
    return false;
  }
  for (size_t i = 1; i < dot; ++i) {
    if (HexValue(s[i]) < 0) return false;
  }
  for (size_t i = dot + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return false;
  }
  return true;
}

// The text forms of RFC 4291 are those of RFC 3986's IPv6address: hex
// groups, one "::" at most, and a dotted IPv4 address only as the last 32
// bits. No zone identifier.
bool IsIpv6Address(std::string_view s) {
  // The longest text form has six four-digit groups with their colons (30) and a full dotted IPv4
  // address (15), 45 in all.
  if (s.empty() || s.size() > 45) return false;
  // inet_pton reads a C string: a NUL would end the address early, and it
  // would accept what stood before it.
  for (char c : s) {
    if (HexValue(c) < 0 && c != ':' && c != '.') return false;
  }
  unsigned char addr[16];
  return ::inet_pton(AF_INET6, std::string(s).c_str(), addr) == 1;
}

Result<Url> Parse(std::string_view text, bool need_scheme) {
  // Raw bytes are judged here, before any decoding: an escaped "%0A" passes and becomes a newline
  // in path.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return BadUrl("control character in URL");
  }
  Url url;
  std::string_view rest = text;
  // The fragment goes first, since a "?" or ":" behind the "#" belongs to it: "/a#b?c" has no
  // query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    if (!PercentDecode(rest.substr(hash + 1), &url.fragment)) {
      return BadUrl("invalid escape in fragment");
    }
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with one of these, so "1a:b" is left whole as a path. Any other
      // character, such as the "/" in "/a:b", ends the search in the same way.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return BadUrl("missing protocol scheme");
      url.scheme.assign(rest.substr(0, i));
      // Lower case lets ToString compare the scheme with "http" and "https" directly.
      for (char& s : url.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (need_scheme && url.scheme.empty()) return BadUrl("missing scheme");
  // Cutting the query before looking for the authority keeps its slashes out of the search below:
  // "//h?x/y" has host "h" and an empty path.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.raw_query.assign(rest.substr(q + 1));
    // Remembers a bare "?", which an empty raw_query alone could not tell from no query at all.
    url.force_query = url.raw_query.empty();
    rest = rest.substr(0, q);
  }
  // This applies without a scheme too: the reference "//h/p" gives host "h" and path "/p".
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view()
                                           : rest.substr(slash);
    // Anything up to the last "@" is dropped, neither checked nor stored.
    size_t at = authority.rfind('@');
    std::string_view host =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    Status s = CheckHost(host);
    if (!s.Ok()) return s;
    url.host.assign(host);
  }
  url.raw_path.assign(rest);
  if (!PercentDecode(rest, &url.path)) return BadUrl("invalid escape in path");
  return url;
}

// "%", "?" and "#" are absent, so a decoded path holding them is escaped and does not read as an
// escape, query or fragment when parsed again.
bool KeepInPath(unsigned char c) {
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)))
    return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

// On failure out holds what was decoded so far. A "+" stays a plus.
bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out->push_back(c);
      continue;
    }
    if (i + 2 >= in.size()) return false;  // fewer than two digits follow
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    // Skipping both digits means one round of decoding: "%2541" becomes "%41", not "A".
    i += 2;
  }
  return true;
}

// Empty text fails, as does a name holding "/", "?" or "@", which would end or shift the host once
// joined into a URL.
bool IsHostAndPort(std::string_view text) {
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = text.substr(1, close - 1);
    if (!IsIpv6Address(literal) && !IsIpvFuture(literal)) return false;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // The first colon splits here, so in "a:1:2" the port is "1:2" and is refused.
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (name.empty() || !IsRegName(name)) return false;
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  return AllDigits(port);
}

Result<Url> ParseUrlReference(std::string_view text) {
  return Parse(text, false);
}

Result<Url> ParseAbsoluteUrl(std::string_view text) {
  return Parse(text, true);
}

void AppendPercentEncoded(std::string& out, std::string_view text,
                          bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 127 as well:
    // 0xC3 becomes "%C3".
    unsigned char c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string Url::EscapedPath() const {
  // The parser lets a space, a quote or a non-ASCII byte through as it
  // stands; such a raw path is no valid encoding and is encoded afresh.
  bool valid = !raw_path.empty();
  for (unsigned char c : raw_path) {
    if (!KeepInPath(c) && c != '%') valid = false;
  }
  std::string decoded;
  // The raw spelling is used while it still decodes to path: "/a%2Fb" is returned as it is, where
  // encoding "/a/b" afresh would lose the escaped slash. If path was changed on its own, the
  // comparison fails and path wins.
  if (valid && PercentDecode(raw_path, &decoded) && decoded == path) {
    return raw_path;
  }
  std::string out;
  AppendPercentEncoded(out, path, KeepInPath);
  return out;
}

// The fragment is left out of the text.
std::string Url::ToString() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  if (!host.empty() || scheme == "http" || scheme == "https") {
    out.append("//").append(host);
  }
  out.append(EscapedPath());
  if (!raw_query.empty() || force_query) out.append("?").append(raw_query);
  return out;
}

}  // namespace folvane
