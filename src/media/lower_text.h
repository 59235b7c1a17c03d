#pragma once
// In media/ beside its only users, the case-blind matching of extensions;
// util/ keeps what two directories share.
//
// Lowering of letters in file-name extensions, so that "notes.JSON" finds
// the type registered for ".json". Extensions are short and almost always
// ASCII, so the common case never leaves the ASCII branch; the Unicode part
// covers the cased blocks that names are written in, not the whole
// standard.

#include <string>
#include <string_view>

namespace folvane {

// Letters lowered: ASCII letters byte by byte; other text by the Unicode
// simple lower-case mapping of the blocks most extensions are written in:
// Latin-1, Latin Extended-A and Latin Extended Additional, Greek, Cyrillic,
// Armenian, Georgian, Roman numerals, circled letters, fullwidth forms and
// Deseret. Letters of other blocks (Latin Extended-B among them) and bytes
// that are not valid UTF-8 are kept as they are. The result is never longer
// than the text.
std::string LowerText(std::string_view text);

// True when LowerText(text) == text is known without lowering: the text is
// ASCII and has no upper-case letter.
bool IsLoweredAscii(std::string_view text);

// Copies n bytes from src to dst with ASCII letters lowered, eight at a
// time; false when a byte is not ASCII (dst is then incomplete). For
// searching whole files, where a byte loop was the slowest part.
bool LowerAsciiBytes(const char* src, size_t n, char* dst);

}  // namespace folvane
