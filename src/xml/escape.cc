#include "xml/escape.h"

#include <cstdint>

#include "util/utf8.h"

namespace folvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsXmlChar(char32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;  // surrogates never decode
}

// Printable ASCII that is written as it is.
bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\'' && c != '&' &&
         c != '<' && c != '>';
}

// The reference written in place of c; "" when c is not one of these.
std::string_view ReferenceFor(char c) {
  switch (c) {
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\t':
      return "&#x9;";
    case '\n':
      return "&#xA;";
    case '\r':
      return "&#xD;";
    default:
      return "";
  }
}

}  // namespace

void AppendEscapedText(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && IsPlain(static_cast<unsigned char>(text[run])))
      ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    std::string_view ref = ReferenceFor(text[i]);
    if (!ref.empty()) {
      out.append(ref);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = DecodeUtf8(text.substr(i), &cp);
    if (len != 0 && IsXmlChar(cp)) {
      out.append(text.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    // A byte that starts no valid sequence is replaced on its own.
    i += len == 0 ? 1 : len;
  }
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedText(out, text);
  return out;
}

namespace {

// True when text, written as it is, would not be XML character data: a
// control character other than tab, line feed and carriage return, a
// non-character, or bytes that are not UTF-8.
bool HoldsNonXml(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = DecodeUtf8(text.substr(i), &cp);
    if (len == 0 || !IsXmlChar(cp)) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::string EscapeTextWithMarkup(std::string_view text) {
  // A path may hold any byte that percent-decoding gave (%01, %FF); written
  // unchanged it would make the whole reply ill-formed, so such a text is
  // escaped as a whole like one with markup.
  if (text.find_first_of("\"&'<>") == std::string_view::npos &&
      !HoldsNonXml(text)) {
    return std::string(text);
  }
  return EscapeText(text);
}

}  // namespace folvane
