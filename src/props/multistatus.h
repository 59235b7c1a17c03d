#pragma once
// The 207 Multi-Status body, streamed.
//
// MultistatusBuilder writes one response element at a time: the first
// WriteResponse sets the Content-Type and the status 207 and writes the XML
// declaration and the root start tag; each response element is serialised
// into a 4096-byte buffer and pushed to the sink as soon as it is complete;
// FinishBody writes the closing tag. So the body is never whole in memory,
// however many resources a PROPFIND visits. A builder that never saw a
// response leaves the reply untouched.
//
// The body is one line. "DAV:" is bound to the prefix D on the root and
// nowhere else; a property of the XML namespace is written with the prefix
// xml, which is bound in every document and may not be declared; a property
// of any other namespace declares it as the default namespace on its own
// element. The builder writes no self-closing tag.

#include <string>
#include <string_view>
#include <vector>

#include "gateway/response_sink.h"
#include "util/status.h"

namespace folvane {

inline constexpr std::string_view kDavNamespace = "DAV:";

// An XML qualified name: namespace URI ("" for none) and local name.
struct PropertyName {
  std::string ns;
  std::string local;

  bool operator==(const PropertyName&) const = default;
};

// A property and its value: XML content, written verbatim (its producer
// makes it well-formed).
// With whole_element, value is the entire property element instead (a
// dead property, written as it was kept).
struct PropertyEntry {
  PropertyName name;
  std::string value;
  bool whole_element = false;
};

// One propstat element: a status, its properties in order, and optional
// error content (raw XML; empty means none).
struct StatusGroup {
  int status = 200;
  std::vector<PropertyEntry> properties;
  std::string error;
};

// One response element: the href, already percent-escaped, and at least one
// status group.
struct ResourceResponse {
  std::string href;
  std::vector<StatusGroup> groups;
};

// Appends path percent-escaped for an href: ASCII letters and digits and
// -._~$&+,/:;=@ stay, every other byte becomes %XX (upper-case hex). The
// path "*" stays "*". The text escaping comes later, when it is written.
void AppendPercentEscapedPath(std::string& out, std::string_view path);

// A response for path (percent-escaped) with the groups in their order.
ResourceResponse MakeResourceResponse(std::string_view path,
                                      std::vector<StatusGroup> groups);

class MultistatusBuilder {
 public:
  explicit MultistatusBuilder(ResponseSink& sink) : sink_(sink) {}
  MultistatusBuilder(const MultistatusBuilder&) = delete;
  MultistatusBuilder& operator=(const MultistatusBuilder&) = delete;

  // Begins the body when needed, then writes one response element and
  // pushes it to the sink. Fails only with the sink's write failure.
  Status WriteResponse(const ResourceResponse& response);
  // Writes the closing tag and pushes what is buffered; does nothing and
  // succeeds when the body was never begun. Called once, after any failure
  // too.
  Status FinishBody();

  bool Begun() const { return begun_; }

 private:
  void Begin();
  void AppendProperty(const PropertyEntry& entry);
  void Append(std::string_view data);
  void AppendEscaped(std::string_view text);
  void Push();

  ResponseSink& sink_;
  bool begun_ = false;
  // The first write failure of the current call; reset by each call.
  Status failure_;
  // Work space for escaping and the status line, reused across calls.
  std::string scratch_;
  std::string line_;
  size_t used_ = 0;
  char buf_[4096];
};

}  // namespace folvane
