// Content sniffing: the first matching signature of a fixed, ordered table
// names the media type. The table is constexpr so that nothing is built at
// start-up; patterns are byte strings with a parallel mask for the any-byte
// positions.

#include "media/sniff.h"

#include <cstdint>

namespace folvane {
namespace {

// The kind picks both the matcher and the view it sees in SniffContentType: Html, MaskedSkipWs and
// Text get the sample with leading white space cut off, while Masked, Exact and Mp4 test it from
// its first byte.
enum class Kind { Html, Masked, MaskedSkipWs, Exact, Mp4, Text };

// A mask that is not empty must be as long as its pattern, because MatchMasked indexes both with
// the same position.
struct Signature {
  Kind kind;
  std::string_view pattern;
  // For Masked: 'x' where the byte must match, '?' where any byte will do;
  // empty means every byte must match.
  std::string_view mask;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

using namespace std::string_view_literals;

// Order decides, because the first match ends the search. Text stands last since it accepts any
// bytes free of certain control characters, so a PDF header would otherwise be named plain text.
// Patterns holding a zero byte need the sv suffix: without it the length stops at the first zero,
// and "\0asm" would become an empty pattern that matches every sample.
constexpr Signature kSignatures[] = {
    {Kind::Html, "<!DOCTYPE HTML", "", kHtml},
    {Kind::Html, "<HTML", "", kHtml},
    {Kind::Html, "<HEAD", "", kHtml},
    {Kind::Html, "<SCRIPT", "", kHtml},
    {Kind::Html, "<IFRAME", "", kHtml},
    {Kind::Html, "<H1", "", kHtml},
    {Kind::Html, "<DIV", "", kHtml},
    {Kind::Html, "<FONT", "", kHtml},
    {Kind::Html, "<TABLE", "", kHtml},
    {Kind::Html, "<A", "", kHtml},
    {Kind::Html, "<STYLE", "", kHtml},
    {Kind::Html, "<TITLE", "", kHtml},
    {Kind::Html, "<B", "", kHtml},
    {Kind::Html, "<BODY", "", kHtml},
    {Kind::Html, "<BR", "", kHtml},
    {Kind::Html, "<P", "", kHtml},
    {Kind::Html, "<!--", "", kHtml},
    {Kind::MaskedSkipWs, "<?xml", "", "text/xml; charset=utf-8"},
    {Kind::Exact, "%PDF-", "", "application/pdf"},
    {Kind::Exact, "%!PS-Adobe-", "", "application/postscript"},
    {Kind::Masked, "\xFE\xFF\0\0"sv, "xx??", "text/plain; charset=utf-16be"},
    {Kind::Masked, "\xFF\xFE\0\0"sv, "xx??", "text/plain; charset=utf-16le"},
    {Kind::Masked, "\xEF\xBB\xBF\0"sv, "xxx?", kText},
    {Kind::Exact, "\0\0\x01\0"sv, "", "image/x-icon"},
    {Kind::Exact, "\0\0\x02\0"sv, "", "image/x-icon"},
    {Kind::Exact, "BM", "", "image/bmp"},
    {Kind::Exact, "GIF87a", "", "image/gif"},
    {Kind::Exact, "GIF89a", "", "image/gif"},
    {Kind::Masked, "RIFF\0\0\0\0WEBPVP"sv, "xxxx????xxxxxx", "image/webp"},
    {Kind::Exact, "\x89PNG\x0D\x0A\x1A\x0A", "", "image/png"},
    {Kind::Exact, "\xFF\xD8\xFF", "", "image/jpeg"},
    {Kind::Masked, "FORM\0\0\0\0AIFF"sv, "xxxx????xxxx", "audio/aiff"},
    {Kind::Masked, "ID3", "", "audio/mpeg"},
    {Kind::Masked, "OggS\0"sv, "", "application/ogg"},
    {Kind::Masked, "MThd\0\0\0\x06"sv, "", "audio/midi"},
    {Kind::Masked, "RIFF\0\0\0\0AVI "sv, "xxxx????xxxx", "video/avi"},
    {Kind::Masked, "RIFF\0\0\0\0WAVE"sv, "xxxx????xxxx", "audio/wave"},
    {Kind::Mp4, "", "", "video/mp4"},
    {Kind::Exact, "\x1A\x45\xDF\xA3", "", "video/webm"},
    {Kind::Masked,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "??????????????????????????????????xx", "application/vnd.ms-fontobject"},
    {Kind::Exact, "\0\x01\0\0"sv, "", "font/ttf"},
    {Kind::Exact, "OTTO", "", "font/otf"},
    {Kind::Exact, "ttcf", "", "font/collection"},
    {Kind::Exact, "wOFF", "", "font/woff"},
    {Kind::Exact, "wOF2", "", "font/woff2"},
    {Kind::Exact, "\x1F\x8B\x08", "", "application/x-gzip"},
    {Kind::Exact, "PK\x03\x04", "", "application/zip"},
    {Kind::Exact, "Rar!\x1A\x07\0"sv, "", "application/x-rar-compressed"},
    {Kind::Exact, "Rar!\x1A\x07\x01\0"sv, "", "application/x-rar-compressed"},
    {Kind::Exact, "\0asm"sv, "", "application/wasm"},
    {Kind::Text, "", "", kText},
};

bool IsWs(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

unsigned char Upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

// The byte after the tag must be present and be a space or '>', which keeps short tags from
// claiming longer ones: "<body>" fails "<B" because 'o' follows, and is then matched by "<BODY".
// Only letters fold case, and the pattern's must be upper case.
bool MatchHtml(std::string_view data, std::string_view pat) {
  if (data.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char p = static_cast<unsigned char>(pat[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    if (p >= 'A' && p <= 'Z') {
      if (Upper(d) != p) return false;
    } else if (d != p) {
      return false;
    }
  }
  char after = data[pat.size()];
  return after == ' ' || after == '>';
}

bool MatchMasked(std::string_view data, std::string_view pat,
                 std::string_view mask) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if (!mask.empty() && mask[i] == '?') continue;
    if (data[i] != pat[i]) return false;
  }
  return true;
}

// Reads the leading box: a big-endian length, the tag "ftyp", then four-byte brands. With a length
// of 24 the brands at offsets 8, 16 and 20 are tried, and one starting with "mp4", such as "mp42",
// is enough.
bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[i]));
  };
  uint32_t box = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // The box has to lie wholly inside the sample, which the caller has already cut to 512 bytes, so
  // a longer one is no match.
  if (box % 4 != 0 || box > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t off = 8; off < box; off += 4) {
    // Bytes 12 to 15 hold the minor version, not a brand.
    if (off == 12) continue;
    if (off + 3 > data.size()) break;
    if (data.substr(off, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass, as does any byte from 0x20
// up, so UTF-8 text is accepted without being decoded. Empty input passes too, which makes an
// empty or all-blank body plain text.
bool MatchText(std::string_view data) {
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) ||
        (c >= 0x1C && c <= 0x1F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view SniffContentType(std::string_view sample) {
  // The cut comes before white space is skipped, so leading blanks use up part of the 512 bytes.
  if (sample.size() > 512) sample = sample.substr(0, 512);
  size_t first = 0;
  while (first < sample.size() &&
         IsWs(static_cast<unsigned char>(sample[first]))) {
    ++first;
  }
  std::string_view trimmed = sample.substr(first);
  for (const Signature& sig : kSignatures) {
    bool match = false;
    switch (sig.kind) {
      case Kind::Html:
        match = MatchHtml(trimmed, sig.pattern);
        break;
      case Kind::Masked:
        match = MatchMasked(sample, sig.pattern, sig.mask);
        break;
      case Kind::MaskedSkipWs:
        match = MatchMasked(trimmed, sig.pattern, sig.mask);
        break;
      case Kind::Exact:
        match = sample.substr(0, sig.pattern.size()) == sig.pattern;
        break;
      case Kind::Mp4:
        match = MatchMp4(sample);
        break;
      case Kind::Text:
        match = MatchText(trimmed);
        break;
    }
    // The view points at a string literal from the table, so it stays valid after the sample is
    // gone.
    if (match) return sig.type;
  }
  return "application/octet-stream";
}

}  // namespace folvane
