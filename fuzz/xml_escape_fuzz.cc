// Text escaping for XML output, against a reference written from the rules.
//
// Input: any bytes. Checked: the escaped text equals the reference (markup
// and white-space controls as references, each byte that starts no valid
// UTF-8 sequence and each character outside XML's Char as U+FFFD); placed
// in an attribute and in element content, libexpat accepts it and reads it
// back as the input with those replacements.

#include <expat.h>

#include <string>

#include "fuzz_support.h"
#include "xml/escape.h"

namespace folvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the front of s and its code
// point, or 0 when the first byte starts none.
size_t DecodeUtf8(std::string_view s, uint32_t* cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(0);
  size_t len;
  uint32_t min;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2, min = 0x80, *cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, min = 0x800, *cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, min = 0x10000, *cp = b & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (byte(i) & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// escaped: what the escaping must write; plain: what a reader must see.
void Reference(std::string_view s, std::string* escaped, std::string* plain) {
  while (!s.empty()) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(s, &cp);
    if (len == 0 || !IsXmlChar(cp)) {
      escaped->append(kReplacement);
      plain->append(kReplacement);
      s.remove_prefix(len == 0 ? 1 : len);
      continue;
    }
    std::string_view ch = s.substr(0, len);
    s.remove_prefix(len);
    plain->append(ch);
    switch (cp) {
      case '"':
        escaped->append("&#34;");
        break;
      case '\'':
        escaped->append("&#39;");
        break;
      case '&':
        escaped->append("&amp;");
        break;
      case '<':
        escaped->append("&lt;");
        break;
      case '>':
        escaped->append("&gt;");
        break;
      case '\t':
        escaped->append("&#x9;");
        break;
      case '\n':
        escaped->append("&#xA;");
        break;
      case '\r':
        escaped->append("&#xD;");
        break;
      default:
        escaped->append(ch);
        break;
    }
  }
}

struct ReadBack {
  std::string attribute;
  std::string text;
};

void XMLCALL OnStart(void* user, const XML_Char*, const XML_Char** attrs) {
  if (attrs[0] != nullptr) static_cast<ReadBack*>(user)->attribute = attrs[1];
}

void XMLCALL OnText(void* user, const XML_Char* s, int len) {
  static_cast<ReadBack*>(user)->text.append(s, static_cast<size_t>(len));
}

}  // namespace
}  // namespace folvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string escaped = EscapeText(input);
  std::string want_escaped, want_plain;
  Reference(input, &want_escaped, &want_plain);
  FuzzRequire(escaped == want_escaped, "escaping differs from the rules");

  std::string document = "<a v=\"" + escaped + "\">" + escaped + "</a>";
  ReadBack back;
  XML_Parser p = XML_ParserCreate("UTF-8");
  FuzzRequire(p != nullptr, "XML_ParserCreate failed");
  XML_SetUserData(p, &back);
  XML_SetElementHandler(p, OnStart, nullptr);
  XML_SetCharacterDataHandler(p, OnText);
  XML_Status status = XML_Parse(p, document.data(),
                                static_cast<int>(document.size()), XML_TRUE);
  XML_ParserFree(p);
  FuzzRequire(status == XML_STATUS_OK, "escaped text is not well-formed XML");
  FuzzRequire(back.attribute == want_plain && back.text == want_plain,
              "escaped text does not read back");
  return 0;
}
