#pragma once
// Text escaping for XML output: the href, status lines and namespace URIs of
// multistatus bodies, and names shown as property values.
//
// The five markup characters and the three white-space controls become
// character references (the controls too, so that attribute-value
// normalisation cannot turn them into blanks). What is not XML 1.0 text is
// replaced by U+FFFD: each byte that does not start a valid UTF-8 sequence
// (overlong forms and encoded surrogates included), and each decoded
// character outside the Char production. Everything else, valid non-ASCII
// text and a real U+FFFD among it, passes unchanged.

#include <string>
#include <string_view>

namespace folvane {

// Appends the escaped form of text to out.
void AppendEscapedText(std::string& out, std::string_view text);
std::string EscapeText(std::string_view text);

// The LOCK reply's rule for its token and root: a text holding none of the
// five markup characters is written as it is, tabs and line ends included;
// one holding any of them, or anything XML cannot carry (other control
// characters, bytes that are not UTF-8), is escaped as a whole, like
// EscapeText.
std::string EscapeTextWithMarkup(std::string_view text);

}  // namespace folvane
