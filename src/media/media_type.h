#pragma once
// In media/, below props/ and dav/: the grammar decides what the host's
// files may register, for every handler that reports a type.
//
// The grammar of a media type as the host's media-type files write it, and
// the rule that gives text types a charset. A type that does not parse is
// never registered: it could not be sent as a Content-Type value.

#include <string>
#include <string_view>

namespace folvane {

// White space of the media-type files: a mime.types line splits at runs of
// it, and a type read from either kind of file may be surrounded by it.
constexpr bool IsMediaTypeFileSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f';
}

// What becomes of a type read from a host file.
enum class FileTypeForm {
  // Not type "/" subtype with well-formed parameters: not registered.
  Invalid,
  // Registered as written.
  AsWritten,
  // A "text/" type without a charset parameter: registered with
  // "; charset=utf-8" appended.
  WithCharset,
};

// type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ),
// surrounding white space allowed; then the charset rule on the type as
// written.
FileTypeForm ClassifyFileType(std::string_view type);

// The token characters the grammar above uses (those of RFC 9110).
bool IsMediaTypeTokenChar(unsigned char c);

// The type as registered: as written, or with "; charset=utf-8" appended.
// Only meaningful for a type that is not Invalid.
std::string RegisteredType(std::string_view type, FileTypeForm form);

}  // namespace folvane
