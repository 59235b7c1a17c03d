#include "props/multistatus.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "gateway/reason_phrase.h"
#include "gateway/url.h"
#include "xml/escape.h"

namespace folvane {
namespace {

constexpr std::string_view kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kRootStart = "<D:multistatus xmlns:D=\"DAV:\">";
constexpr std::string_view kRootEnd = "</D:multistatus>";
// Bound to the prefix xml in every document, and never to be declared, as a
// default namespace or otherwise: a namespace-aware reader refuses a body
// that does.
constexpr std::string_view kXmlNamespace =
    "http://www.w3.org/XML/1998/namespace";

bool StaysInHref(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
}

}  // namespace

void AppendPercentEscapedPath(std::string& out, std::string_view path) {
  if (path == "*") {
    out.append(path);
    return;
  }
  AppendPercentEncoded(out, path, StaysInHref);
}

ResourceResponse MakeResourceResponse(std::string_view path,
                                      std::vector<StatusGroup> groups) {
  ResourceResponse r;
  AppendPercentEscapedPath(r.href, path);
  r.groups = std::move(groups);
  return r;
}

Status MultistatusBuilder::WriteResponse(const ResourceResponse& response) {
  failure_ = Status();
  if (!begun_) Begin();
  Append("<D:response><D:href>");
  AppendEscaped(response.href);
  Append("</D:href>");
  for (const StatusGroup& group : response.groups) {
    Append("<D:propstat><D:prop>");
    for (const PropertyEntry& entry : group.properties) AppendProperty(entry);
    Append("</D:prop><D:status>");
    char code[16];
    char* code_end = std::to_chars(code, code + sizeof code, group.status).ptr;
    line_.assign("HTTP/1.1 ");
    line_.append(code, code_end).append(" ").append(ReasonPhrase(group.status));
    AppendEscaped(line_);
    Append("</D:status>");
    if (!group.error.empty()) {
      Append("<D:error>");
      Append(group.error);
      Append("</D:error>");
    }
    Append("</D:propstat>");
  }
  Append("</D:response>");
  Push();
  return failure_;
}

Status MultistatusBuilder::FinishBody() {
  failure_ = Status();
  if (!begun_) return Status();
  Append(kRootEnd);
  Push();
  return failure_;
}

void MultistatusBuilder::Begin() {
  begun_ = true;
  sink_.Headers().Add("Content-Type", "text/xml; charset=utf-8");
  sink_.ChooseStatus(207);
  Append(kDeclaration);
  Append(kRootStart);
}

void MultistatusBuilder::AppendProperty(const PropertyEntry& entry) {
  if (entry.whole_element) {
    Append(entry.value);
    return;
  }
  const PropertyName& name = entry.name;
  // DAV: has the prefix D from the root element and the XML namespace its
  // own fixed one; any other namespace is declared on the element itself.
  std::string_view prefix;
  if (name.ns == kDavNamespace) {
    prefix = "D:";
  } else if (name.ns == kXmlNamespace) {
    prefix = "xml:";
  }
  Append("<");
  Append(prefix);
  Append(name.local);
  if (prefix.empty() && !name.ns.empty()) {
    Append(" xmlns=\"");
    AppendEscaped(name.ns);
    Append("\"");
  }
  Append(">");
  Append(entry.value);
  Append("</");
  Append(prefix);
  Append(name.local);
  Append(">");
}

void MultistatusBuilder::AppendEscaped(std::string_view text) {
  scratch_.clear();
  AppendEscapedText(scratch_, text);
  Append(scratch_);
}

// Fills the buffer; a full buffer goes to the sink at once, so an element
// larger than the buffer still streams.
void MultistatusBuilder::Append(std::string_view data) {
  while (!data.empty()) {
    size_t room = sizeof buf_ - used_;
    if (room == 0) {
      Push();
      continue;
    }
    size_t n = std::min(room, data.size());
    std::memcpy(buf_ + used_, data.data(), n);
    used_ += n;
    data.remove_prefix(n);
  }
}

void MultistatusBuilder::Push() {
  if (used_ == 0) return;
  Status s = sink_.Write(std::string_view(buf_, used_));
  used_ = 0;
  if (failure_.Ok() && !s.Ok()) failure_ = std::move(s);
}

}  // namespace folvane
