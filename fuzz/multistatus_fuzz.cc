// The multistatus builder and its escaping.
//
// Input: a path line, one byte for the status, one choosing values and
// error content, then a PROPFIND body whose names become the properties
// (a fixed set when it names none). The same response is written twice.
// Checked: the body is one line of well-formed XML that libexpat accepts
// with namespaces; each href decodes to the path; the status lines and the
// property names read back as they were given.

#include <expat.h>

#include <charconv>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gateway/reason_phrase.h"
#include "gateway/response_sink.h"
#include "gateway/url.h"
#include "props/multistatus.h"
#include "props/propfind_body.h"

namespace folvane {
namespace {

// Appends every write to one string and always reports success, so a failed write in this target
// can't be blamed on the channel.
class StringChannel : public OutputChannel {
 public:
  Status WriteAll(std::string_view data) override {
    text.append(data);
    return Status();
  }
  std::string text;
};

// 0, -1 and 999 are no registered HTTP codes; their status lines must still read back as the
// number followed by whatever ReasonPhrase gives.
constexpr int kStatuses[] = {200, 403, 404, 424, 207, 500, 0, -1, 999};
constexpr std::string_view kValues[] = {"", "<D:collection xmlns:D=\"DAV:\"/>",
                                        "text &amp; &lt;more&gt;",
                                        "<x:a xmlns:x=\"urn:x\">b</x:a>"};
constexpr std::string_view kErrors[] = {
    "", "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>"};

// The third namespace needs every kind of escape: a raw tab, CR or LF in an attribute would be
// normalized to a space by the XML parser, and raw line breaks would also break the one-line
// check.
std::vector<PropertyName> FallbackNames() {
  return {{"DAV:", "getetag"},
          {"", "plain"},
          {"urn:a&b<c>\"d'e\tf\rg\nh", "odd"},
          {"http://www.w3.org/XML/1998/namespace", "lang"},
          {"urn:\xEF\xBF\xBD\xF0\x9F\x98\x80", "wide"}};
}

// What libexpat reports, with the depth each item was met at.
struct ReadBack {
  std::vector<std::string> hrefs;
  std::vector<std::string> statuses;
  std::vector<std::string> properties;  // "ns\x01local" or "local"
  std::vector<std::string> path;        // open element names
  std::string text;
};

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char**) {
  // The depth is tested before the push, so path holds only the ancestors. An element inside a
  // value, such as D:collection, has five ancestors and is not taken for a property.
  auto* r = static_cast<ReadBack*>(user);
  // multistatus 0, response 1, propstat 2, prop 3, a property 4.
  if (r->path.size() == 4 && r->path[3] == "DAV:\x01prop") {
    r->properties.emplace_back(name);
  }
  r->path.emplace_back(name);
  // Clearing at each start and end tag leaves in text only what followed the latest tag, which for
  // href and status is their whole content.
  r->text.clear();
}

void XMLCALL OnEnd(void* user, const XML_Char* name) {
  auto* r = static_cast<ReadBack*>(user);
  std::string_view n(name);
  if (n == "DAV:\x01href") r->hrefs.push_back(r->text);
  if (n == "DAV:\x01status") r->statuses.push_back(r->text);
  r->path.pop_back();
  r->text.clear();
}

void XMLCALL OnText(void* user, const XML_Char* s, int len) {
  // libexpat may deliver one run of text in several calls, so the pieces are appended.
  static_cast<ReadBack*>(user)->text.append(s, static_cast<size_t>(len));
}

ReadBack ParseBody(std::string_view body) {
  ReadBack r;
  // With namespaces on, libexpat reports the namespace, this separator and the local name, or the
  // bare local name when there is no namespace. XML 1.0 forbids the character U+0001, so it can't
  // occur in either part.
  XML_Parser p = XML_ParserCreateNS("UTF-8", '\x01');
  FuzzRequire(p != nullptr, "XML_ParserCreateNS failed");
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_Status status =
      XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE);
  // The error code and position live in the parser and must be read before it is freed.
  if (status != XML_STATUS_OK) {
    std::fprintf(stderr, "libexpat: %s at byte %ld\n",
                 XML_ErrorString(XML_GetErrorCode(p)),
                 static_cast<long>(XML_GetCurrentByteIndex(p)));
    XML_ParserFree(p);
    FuzzFail("multistatus body is not well-formed XML");
  }
  XML_ParserFree(p);
  return r;
}

std::string StatusLine(int code) {
  // The longest 32-bit int, -2147483648, takes 11 characters, so to_chars can't run out of room.
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, code).ptr;
  return "HTTP/1.1 " + std::string(digits, end) + " " +
         std::string(ReasonPhrase(code));
}

}  // namespace
}  // namespace folvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  FuzzInput in(data, size);
  std::string path(in.Line());
  int status = kStatuses[in.Byte() % std::size(kStatuses)];
  uint8_t choice = in.Byte();
  Result<PropfindRequest> propfind = ParsePropfindBody(in.Rest());
  std::vector<PropertyName> names;
  if (propfind.Ok()) {
    names = propfind->names;
    names.insert(names.end(), propfind->include.begin(),
                 propfind->include.end());
  }
  // Also covers a body that failed to parse. From here on names is never empty, which the modulo
  // in the last loop relies on.
  if (names.empty()) names = FallbackNames();

  StatusGroup group;
  group.status = status;
  // The low bits of choice rotate the values and bit 4 picks the error: 0x12 starts at kValues[2],
  // then 3, 0, 1, and takes kErrors[1].
  for (size_t i = 0; i < names.size(); ++i) {
    group.properties.push_back(
        {names[i], std::string(kValues[(choice + i) % std::size(kValues)])});
  }
  group.error = kErrors[(choice >> 4) % std::size(kErrors)];
  // A group without properties must still produce its own status line.
  StatusGroup empty;
  empty.status = 404;
  ResourceResponse response = MakeResourceResponse(path, {group, empty});

  StringChannel out, warnings;
  Url url;
  ResponseSink sink(out, warnings, url);
  MultistatusBuilder builder(sink);
  FuzzRequire(builder.WriteResponse(response).Ok() &&
                  builder.WriteResponse(response).Ok() &&
                  builder.FinishBody().Ok() && sink.Finish().Ok(),
              "writing to memory failed");

  size_t head_end = out.text.find("\r\n\r\n");
  FuzzRequire(head_end != std::string::npos, "no header block");
  // The header block has line breaks of its own, so only what follows its blank line is checked.
  std::string_view body = std::string_view(out.text).substr(head_end + 4);
  FuzzRequire(body.find('\n') == std::string_view::npos &&
                  body.find('\r') == std::string_view::npos,
              "multistatus body is more than one line");
  ReadBack back = ParseBody(body);

  FuzzRequire(back.hrefs.size() == 2, "not two hrefs");
  for (const std::string& href : back.hrefs) {
    std::string decoded;
    FuzzRequire(href == response.href, "href text changed by escaping");
    FuzzRequire(
        path == "*" || (PercentDecode(href, &decoded) && decoded == path),
        "href does not decode to the path");
  }
  // Two responses with two groups each give four status lines, in the order the groups were
  // passed.
  FuzzRequire(back.statuses.size() == 4 &&
                  back.statuses[0] == StatusLine(status) &&
                  back.statuses[1] == StatusLine(404),
              "status lines do not read back");
  FuzzRequire(back.properties.size() == 2 * names.size(),
              "property count does not read back");
  for (size_t i = 0; i < back.properties.size(); ++i) {
    // The second response repeats the names in the same order: with 5 names, property 7 is
    // names[2] again.
    const PropertyName& name = names[i % names.size()];
    std::string expected =
        name.ns.empty() ? name.local : name.ns + "\x01" + name.local;
    FuzzRequire(back.properties[i] == expected,
                "property name does not read back");
  }
  return 0;
}
