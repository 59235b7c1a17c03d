#pragma once
// XmlReader: the one reader of XML request bodies (propfind, lockinfo,
// propertyupdate), a streaming layer over libexpat.
//
// The body is fed in chunks and reported as a stream of events to an
// XmlHandler; nothing is kept as a tree, so a large body costs no more
// memory than a small one. What the reader accepts:
//
// - XML 1.0 with namespaces, in UTF-8 only. A declaration naming another
//   version or an encoding other than "utf-8" or "UTF-8" is refused, and so
//   is UTF-16 input: libexpat would switch to UTF-16 on a byte-order mark or
//   a NUL in the first two bytes even when told the input is UTF-8, so those
//   bytes are checked before libexpat sees them.
// - No entity of the document's own: no external entity or DTD is ever
//   loaded, and an entity declaration in an internal subset is refused, so
//   expansion bombs cannot start. A reference to an entity the reader did
//   not expand (possible behind an external DTD it did not load) is refused
//   too, since the content it stands for is unknown.
// - At most kMaxXmlDepth nested elements: the depth is the client's choice.
// - Well-formedness is checked up to the end of the root element and no
//   further. The reader stops there and never looks at what follows, so
//   trailing bytes (even garbage) do not make a body invalid, and a caller
//   reading from a stream stops reading at that point.
//
// Handlers see elements by namespace URI and local name (the prefix is
// gone), character data with references resolved, the start of each CDATA
// section, and the place of comments and processing instructions. Of the
// attributes only xml:lang is reported, and with each start tag the
// namespace bindings in scope there, so that a property value kept as raw
// bytes can be written out again with what it needs. For an element whose
// handler asks for it, the end event carries the raw bytes between the start
// and the end tag, unchanged (the lock owner is echoed byte for byte). A
// capture may be given a limit: once its content passes it, the bytes are no
// longer kept (so a huge value costs no memory) and the handler is told.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

namespace folvane {

// Elements nested deeper than this make the document invalid.
inline constexpr int kMaxXmlDepth = 64;

// A namespace-qualified name. Views into the reader's buffers, valid for the
// duration of the callback only.
struct XmlName {
  std::string_view ns;     // the namespace URI; "" for no namespace
  std::string_view local;  // the local name, without prefix

  bool Is(std::string_view ns_uri, std::string_view local_name) const {
    return ns == ns_uri && local == local_name;
  }
};

// A namespace binding: prefix ("" for the default namespace) and URI (""
// where a declaration undoes the default namespace).
using XmlBinding = std::pair<std::string, std::string>;

struct XmlStartTag {
  XmlName name;
  int depth = 0;  // 0 for the root element
  // The xml:lang attribute of this element, when it has one.
  bool has_lang = false;
  std::string_view lang;
  // Every declaration in scope, outermost first: a later binding of a
  // prefix hides an earlier one. Valid for the callback only.
  const std::vector<XmlBinding>* bindings = nullptr;
  // Set by the handler to receive the element's raw content in EndElement.
  bool capture_content = false;
  // With capture_content: the most content bytes worth keeping, or -1 for
  // no limit. Past it the capture ends: CaptureOverflow is called and
  // EndElement gets "" as the raw content.
  int64_t capture_limit = -1;
};

// What carries no content: markup that a name element may hold and still
// count as empty.
enum class XmlMarkup { Comment, ProcessingInstruction };

// Receives the events of one document, in document order. A failed Status
// from any callback stops the reader, and the reader returns that Status.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual Status StartElement(XmlStartTag& tag) = 0;
  // raw_content: when the start tag asked for it, the bytes between the
  // start and the end tag exactly as they stood in the body ("" for an
  // empty-element tag); otherwise "".
  virtual Status EndElement(const XmlName& name, int depth,
                            std::string_view raw_content) = 0;
  // Character data (CDATA sections included) directly inside the element at
  // depth, possibly in several pieces; never empty.
  virtual Status Text(std::string_view text, int depth);
  // A comment or processing instruction inside the element at depth (-1
  // outside the root element).
  virtual Status Markup(XmlMarkup kind, int depth);
  // A CDATA section begins directly inside the element at depth. Its
  // characters, if any, follow through Text; an empty one has none, but is
  // content all the same (an element holding it is not empty).
  virtual Status CdataSection(int depth);
  // The content captured for the open element at depth passed the start
  // tag's capture_limit and was dropped.
  virtual Status CaptureOverflow(int depth);
};

class XmlReader {
 public:
  explicit XmlReader(XmlHandler& handler);
  ~XmlReader();
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // Parses the next piece of the body. Fails with InvalidInput for a
  // document that is not acceptable (message: line, column and reason),
  // with the handler's Status when a callback failed, with Internal when
  // libexpat runs out of memory. After a failure every call fails the same
  // way; after the root element has ended, further pieces are ignored.
  Status Feed(std::string_view chunk);
  // Declares the end of the body: fails with InvalidInput when the root
  // element has not ended (no element at all, or an unclosed one).
  Status Finish();

  // Reads source (anything with Result<size_t> Read(char*, size_t) that
  // returns 0 at the end) to the end of the root element or of the input,
  // then finishes. A read failure is returned as it came.
  template <typename Source>
  Status ReadFrom(Source& source);

  // True once the root element has ended.
  bool Done() const { return done_; }
  // Bytes handed to Feed so far.
  int64_t BytesFed() const { return bytes_fed_; }

 private:
  struct Callbacks;

  Status ParseChunk(std::string_view chunk, bool is_final);
  Status CheckLeadingBytes(std::string_view chunk);
  Status SyntaxError(std::string_view reason) const;
  void Fail(Status status);
  void NoteEvent();
  // Ends the captures whose content has passed their limit.
  void DropOverflowingCaptures(int64_t content_end);

  XmlHandler& handler_;
  // An XML_Parser; void* keeps expat.h out of every includer.
  struct ParserDeleter {
    void operator()(void* parser) const;
  };
  std::unique_ptr<void, ParserDeleter> parser_;
  Status error_;
  bool done_ = false;
  bool in_parse_ = false;
  int64_t bytes_fed_ = 0;
  int depth_ = 0;
  // Body bytes from kept_base_ on: those a capture may still need. Without
  // an open capture, only the bytes since the last event are kept.
  std::string kept_;
  int64_t kept_base_ = 0;
  int64_t last_event_ = 0;
  // Per open element, the offset where its captured content starts, or -1.
  int64_t capture_from_[kMaxXmlDepth];
  int64_t capture_limit_[kMaxXmlDepth];
  int open_captures_ = 0;
  std::vector<XmlBinding> bindings_;
};

template <typename Source>
Status XmlReader::ReadFrom(Source& source) {
  char buf[4096];
  while (!done_) {
    Result<size_t> n = source.Read(buf, sizeof buf);
    if (!n.Ok()) return n.Error();
    if (*n == 0) break;
    Status fed = Feed(std::string_view(buf, *n));
    if (!fed.Ok()) return fed;
  }
  return Finish();
}

}  // namespace folvane
