/*
 * Checks a media type against its grammar in one left-to-right pass and decides whether it needs a
 * charset. ClassifyFileType runs ParseMediaType, which shortens its view as each piece is
 * accepted, and turns the result into a form; RegisteredType then builds the string which that
 * form calls for. Type, subtype, parameter names and unquoted values are all measured by
 * TokenLength through one lookup table.
 */
#include "media/media_type.h"

#include <array>

namespace folvane {
namespace {

// The token characters of RFC 9110 as a table: a host file has a thousand
// types, and a call per character was most of the cost of checking them.
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

bool IsOws(char c) { return c == ' ' || c == '\t'; }
size_t TokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && kTokenChar[static_cast<unsigned char>(s[n])]) ++n;
  return n;
}

// Matches without regard to ASCII case, so "Charset=x" counts as a charset too.
bool IsCharsetName(std::string_view name) {
  constexpr std::string_view kCharset = "charset";
  if (name.size() != kCharset.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kCharset[i]) return false;
  }
  return true;
}

// Notes in *has_charset whether a charset is among the parameters.
bool ParseMediaType(std::string_view v, bool* has_charset) {
  while (!v.empty() && IsMediaTypeFileSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsMediaTypeFileSpace(v.back())) v.remove_suffix(1);
  size_t n = TokenLength(v);
  // The size test must precede v[n]: for "text", with no slash, n is 4 and there is no byte to
  // read there.
  if (n == 0 || n >= v.size() || v[n] != '/') return false;
  v.remove_prefix(n + 1);
  n = TokenLength(v);
  if (n == 0) return false;
  v.remove_prefix(n);
  *has_charset = false;
  for (;;) {
    while (!v.empty() && IsOws(v.front())) v.remove_prefix(1);
    if (v.empty()) return true;
    if (v.front() != ';') return false;
    v.remove_prefix(1);
    while (!v.empty() && IsOws(v.front())) v.remove_prefix(1);
    // Empty parameters are accepted, as in "a/b;;c=d"; the second ';' is left for the next turn to
    // consume.
    if (v.empty() || v.front() == ';') continue;
    n = TokenLength(v);
    if (n == 0 || n >= v.size() || v[n] != '=') return false;
    if (IsCharsetName(v.substr(0, n))) *has_charset = true;
    v.remove_prefix(n + 1);
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        // Skips the escaped byte, so "a\"b" ends at its last quote and not at the inner one.
        if (v[i] == '\\') ++i;
      }
      // A backslash as the last byte takes i past the end, hence >= and not ==.
      if (i >= v.size()) return false;
      v.remove_prefix(i + 1);
    } else {
      n = TokenLength(v);
      if (n == 0) return false;
      v.remove_prefix(n);
    }
  }
}

}  // namespace

bool IsMediaTypeTokenChar(unsigned char c) { return kTokenChar[c]; }

FileTypeForm ClassifyFileType(std::string_view type) {
  bool has_charset = false;
  if (!ParseMediaType(type, &has_charset)) return FileTypeForm::Invalid;
  // The prefix is compared byte for byte, so "Text/plain" is kept as written.
  if (type.starts_with("text/") && !has_charset) {
    return FileTypeForm::WithCharset;
  }
  return FileTypeForm::AsWritten;
}

std::string RegisteredType(std::string_view type, FileTypeForm form) {
  constexpr std::string_view kCharsetSuffix = "; charset=utf-8";
  std::string out;
  out.reserve(type.size() + kCharsetSuffix.size());
  out.append(type);
  if (form == FileTypeForm::WithCharset) out.append(kCharsetSuffix);
  return out;
}

}  // namespace folvane
