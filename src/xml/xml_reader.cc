#include "xml/xml_reader.h"

#include <expat.h>

#include <algorithm>

namespace folvane {
namespace {

// Joins namespace URI and local name in the names libexpat reports. U+0001
// is not an XML 1.0 character, so no namespace URI can contain it.
constexpr char kNsSeparator = '\x01';
constexpr std::string_view kXmlNamespace =
    "http://www.w3.org/XML/1998/namespace";

XML_Parser AsParser(void* p) { return static_cast<XML_Parser>(p); }

XmlName SplitName(const XML_Char* name) {
  std::string_view full(name);
  size_t sep = full.find(kNsSeparator);
  if (sep == std::string_view::npos) return XmlName{"", full};
  return XmlName{full.substr(0, sep), full.substr(sep + 1)};
}

}  // namespace

Status XmlHandler::Text(std::string_view, int) { return Status(); }
Status XmlHandler::Markup(XmlMarkup, int) { return Status(); }
Status XmlHandler::CdataSection(int) { return Status(); }
Status XmlHandler::CaptureOverflow(int) { return Status(); }

// libexpat calls plain functions; these forward to the reader. After a stop
// libexpat may still deliver an event or two, which are dropped.
struct XmlReader::Callbacks {
  static XmlReader& Self(void* user) { return *static_cast<XmlReader*>(user); }

  static void Start(void* user, const XML_Char* name,
                    const XML_Char** attributes) {
    XmlReader& r = Self(user);
    if (!r.error_.Ok() || r.done_) return;
    r.NoteEvent();
    if (r.depth_ >= kMaxXmlDepth) {
      r.Fail(r.SyntaxError("elements nested too deeply"));
      return;
    }
    XmlStartTag tag;
    tag.name = SplitName(name);
    tag.depth = r.depth_;
    tag.bindings = &r.bindings_;
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
      if (SplitName(a[0]).Is(kXmlNamespace, "lang")) {
        tag.has_lang = true;
        tag.lang = a[1];
      }
    }
    Status s = r.handler_.StartElement(tag);
    if (!s.Ok()) {
      r.Fail(std::move(s));
      return;
    }
    XML_Parser p = AsParser(r.parser_.get());
    int64_t content_from = -1;
    if (tag.capture_content) {
      content_from = XML_GetCurrentByteIndex(p) + XML_GetCurrentByteCount(p);
      if (content_from < r.kept_base_) {
        r.Fail(Status::Internal("xml capture starts before the kept bytes"));
        return;
      }
      ++r.open_captures_;
    }
    r.capture_from_[r.depth_] = content_from;
    r.capture_limit_[r.depth_] = tag.capture_limit;
    ++r.depth_;
  }

  static void End(void* user, const XML_Char* name) {
    XmlReader& r = Self(user);
    if (!r.error_.Ok() || r.done_) return;
    r.NoteEvent();
    // The end tag's own position: everything before it is content.
    int64_t to = XML_GetCurrentByteIndex(AsParser(r.parser_.get()));
    r.DropOverflowingCaptures(to);
    if (!r.error_.Ok()) return;
    --r.depth_;
    std::string_view raw;
    int64_t from = r.capture_from_[r.depth_];
    if (from >= 0) {
      r.capture_from_[r.depth_] = -1;
      --r.open_captures_;
      // For <a/> the end event sits just after the tag, before the content
      // start computed from the start event: the content is empty.
      if (to > from) {
        raw = std::string_view(r.kept_).substr(
            static_cast<size_t>(from - r.kept_base_),
            static_cast<size_t>(to - from));
      }
    }
    Status s = r.handler_.EndElement(SplitName(name), r.depth_, raw);
    if (!s.Ok()) {
      r.Fail(std::move(s));
      return;
    }
    if (r.depth_ == 0) {
      // The root has ended: what follows is not looked at.
      r.done_ = true;
      XML_StopParser(AsParser(r.parser_.get()), XML_FALSE);
    }
  }

  static void Chars(void* user, const XML_Char* s, int len) {
    XmlReader& r = Self(user);
    if (!r.error_.Ok() || r.done_ || len <= 0) return;
    r.NoteEvent();
    Status st = r.handler_.Text(std::string_view(s, len), r.depth_ - 1);
    if (!st.Ok()) r.Fail(std::move(st));
  }

  // Declarations arrive before the start tag that makes them and leave
  // after its end tag, innermost first, so a stack follows the scope.
  static void StartNs(void* user, const XML_Char* prefix, const XML_Char* uri) {
    XmlReader& r = Self(user);
    r.bindings_.emplace_back(prefix != nullptr ? prefix : "",
                             uri != nullptr ? uri : "");
  }

  static void EndNs(void* user, const XML_Char*) {
    XmlReader& r = Self(user);
    if (!r.bindings_.empty()) r.bindings_.pop_back();
  }

  static void Comment(void* user, const XML_Char*) {
    ReportMarkup(user, XmlMarkup::Comment);
  }

  static void Pi(void* user, const XML_Char*, const XML_Char*) {
    ReportMarkup(user, XmlMarkup::ProcessingInstruction);
  }

  // Reported on its own: an empty section yields no character data, yet
  // stands between a start tag and its end tag.
  static void CdataStart(void* user) {
    XmlReader& r = Self(user);
    if (!r.error_.Ok() || r.done_) return;
    r.NoteEvent();
    Status st = r.handler_.CdataSection(r.depth_ - 1);
    if (!st.Ok()) r.Fail(std::move(st));
  }

  static void ReportMarkup(void* user, XmlMarkup kind) {
    XmlReader& r = Self(user);
    if (!r.error_.Ok() || r.done_) return;
    r.NoteEvent();
    Status st = r.handler_.Markup(kind, r.depth_ - 1);
    if (!st.Ok()) r.Fail(std::move(st));
  }

  static void Decl(void* user, const XML_Char* version,
                   const XML_Char* encoding, int) {
    XmlReader& r = Self(user);
    if (!r.error_.Ok()) return;
    r.NoteEvent();
    if (version != nullptr && std::string_view(version) != "1.0") {
      r.Fail(r.SyntaxError("XML version " + std::string(version) +
                           " is not supported"));
      return;
    }
    if (encoding != nullptr) {
      std::string_view enc(encoding);
      if (enc != "utf-8" && enc != "UTF-8") {
        r.Fail(r.SyntaxError("encoding " + std::string(enc) +
                             " is not supported"));
      }
    }
  }

  static void EntityDecl(void* user, const XML_Char* name, int, const XML_Char*,
                         int, const XML_Char*, const XML_Char*, const XML_Char*,
                         const XML_Char*) {
    XmlReader& r = Self(user);
    if (!r.error_.Ok()) return;
    r.Fail(r.SyntaxError("entity declarations are not accepted (" +
                         std::string(name) + ")"));
  }

  static void Skipped(void* user, const XML_Char* name, int) {
    XmlReader& r = Self(user);
    if (!r.error_.Ok()) return;
    r.Fail(r.SyntaxError("undefined entity " + std::string(name)));
  }

  // Everything without a handler of its own (white space in the prolog, a
  // DOCTYPE): only moves the mark up to which kept bytes may be dropped.
  static void Other(void* user, const XML_Char*, int) {
    XmlReader& r = Self(user);
    if (r.error_.Ok() && !r.done_) r.NoteEvent();
  }
};

void XmlReader::ParserDeleter::operator()(void* parser) const {
  XML_ParserFree(AsParser(parser));
}

XmlReader::XmlReader(XmlHandler& handler) : handler_(handler) {
  std::fill(std::begin(capture_from_), std::end(capture_from_), -1);
  std::fill(std::begin(capture_limit_), std::end(capture_limit_), -1);
  XML_Parser p = XML_ParserCreateNS("UTF-8", kNsSeparator);
  if (p == nullptr) {
    error_ = Status::Internal("xml: out of memory creating the parser");
    return;
  }
  parser_.reset(p);
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, Callbacks::Start, Callbacks::End);
  XML_SetCharacterDataHandler(p, Callbacks::Chars);
  XML_SetNamespaceDeclHandler(p, Callbacks::StartNs, Callbacks::EndNs);
  XML_SetCommentHandler(p, Callbacks::Comment);
  XML_SetProcessingInstructionHandler(p, Callbacks::Pi);
  // The section's end, "]]>", goes to the default handler.
  XML_SetCdataSectionHandler(p, Callbacks::CdataStart, nullptr);
  XML_SetXmlDeclHandler(p, Callbacks::Decl);
  XML_SetEntityDeclHandler(p, Callbacks::EntityDecl);
  XML_SetSkippedEntityHandler(p, Callbacks::Skipped);
  // The "Expand" variant keeps the predefined and character references
  // expanded in the character data.
  XML_SetDefaultHandlerExpand(p, Callbacks::Other);
  // No external entity reference handler is set and parameter entities are
  // never parsed: nothing outside the body is ever read.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlReader::~XmlReader() = default;

Status XmlReader::Feed(std::string_view chunk) {
  if (!error_.Ok()) return error_;
  if (done_ || chunk.empty()) return Status();
  Status lead = CheckLeadingBytes(chunk);
  // Counted before a refusal too: a refused body was not an empty one.
  bytes_fed_ += static_cast<int64_t>(chunk.size());
  if (!lead.Ok()) {
    Fail(lead);
    return error_;
  }
  // libexpat takes an int length.
  constexpr size_t kPiece = size_t{1} << 20;
  while (!chunk.empty() && !done_) {
    std::string_view piece = chunk.substr(0, kPiece);
    chunk.remove_prefix(piece.size());
    Status s = ParseChunk(piece, false);
    if (!s.Ok()) return s;
  }
  return Status();
}

Status XmlReader::Finish() {
  if (!error_.Ok()) return error_;
  if (done_) return Status();
  Status s = ParseChunk("", true);
  if (!s.Ok()) return s;
  // A final parse that succeeds has seen the root end, which sets done_.
  if (!done_)
    Fail(Status::InvalidInput("xml: document ended without its root"));
  return error_;
}

// libexpat picks UTF-16 from a byte-order mark or a NUL among the first two
// bytes whatever it was told. None of those bytes can begin UTF-8 XML.
Status XmlReader::CheckLeadingBytes(std::string_view chunk) {
  for (int64_t i = bytes_fed_; i < 2 && i - bytes_fed_ < int64_t(chunk.size());
       ++i) {
    unsigned char c = static_cast<unsigned char>(chunk[i - bytes_fed_]);
    if (c == 0x00 || c == 0xFE || c == 0xFF) {
      return Status::InvalidInput(
          "xml: the body is not UTF-8 (only UTF-8 is accepted)");
    }
  }
  return Status();
}

Status XmlReader::ParseChunk(std::string_view chunk, bool is_final) {
  XML_Parser p = AsParser(parser_.get());
  kept_.append(chunk);
  in_parse_ = true;
  enum XML_Status rc =
      XML_Parse(p, chunk.data(), static_cast<int>(chunk.size()),
                is_final ? XML_TRUE : XML_FALSE);
  in_parse_ = false;
  if (rc == XML_STATUS_ERROR) {
    if (!error_.Ok()) return error_;
    if (done_) {
      kept_.clear();
      return Status();  // stopped at the end of the root on purpose
    }
    enum XML_Error code = XML_GetErrorCode(p);
    if (code == XML_ERROR_NO_MEMORY) {
      Fail(Status::Internal("xml: out of memory"));
    } else {
      Fail(SyntaxError(XML_ErrorString(code)));
    }
    return error_;
  }
  // A capture past its limit is dropped here, at most a chunk later than
  // its content passed it: every byte before the last event is content of
  // each capture still open.
  DropOverflowingCaptures(last_event_);
  if (!error_.Ok()) return error_;
  // Drop the bytes no capture can still need: those before the oldest open
  // capture, or, with none open, those before the last event (every later
  // event, and so every later capture, starts after it).
  int64_t keep_from = last_event_;
  if (open_captures_ > 0) {
    for (int d = 0; d < depth_; ++d) {
      if (capture_from_[d] >= 0) {
        keep_from = capture_from_[d];
        break;
      }
    }
  }
  if (keep_from > kept_base_) {
    size_t drop = static_cast<size_t>(
        std::min<int64_t>(keep_from - kept_base_, int64_t(kept_.size())));
    kept_.erase(0, drop);
    kept_base_ += static_cast<int64_t>(drop);
  }
  return Status();
}

Status XmlReader::SyntaxError(std::string_view reason) const {
  XML_Parser p = AsParser(parser_.get());
  return Status::InvalidInput(
      "xml line " + std::to_string(XML_GetCurrentLineNumber(p)) + " column " +
      std::to_string(XML_GetCurrentColumnNumber(p) + 1) + ": " +
      std::string(reason));
}

void XmlReader::Fail(Status status) {
  if (error_.Ok()) error_ = std::move(status);
  // Stopping is only allowed from inside a callback.
  if (in_parse_) XML_StopParser(AsParser(parser_.get()), XML_FALSE);
}

void XmlReader::NoteEvent() {
  last_event_ = XML_GetCurrentByteIndex(AsParser(parser_.get()));
}

void XmlReader::DropOverflowingCaptures(int64_t content_end) {
  if (open_captures_ == 0) return;
  for (int d = 0; d < depth_; ++d) {
    if (capture_from_[d] < 0 || capture_limit_[d] < 0 ||
        content_end - capture_from_[d] <= capture_limit_[d]) {
      continue;
    }
    capture_from_[d] = -1;
    --open_captures_;
    Status s = handler_.CaptureOverflow(d);
    if (!s.Ok()) {
      Fail(std::move(s));
      return;
    }
  }
}

}  // namespace folvane
