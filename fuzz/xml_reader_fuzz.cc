// The XML reader over libexpat.
//
// Input: one byte choosing the depths whose content is captured, one byte
// choosing the chunk size, then the document. The document is read twice,
// whole and in chunks. Checked: the events nest (every end matches its
// start, depths count up from 0 and stay below the bound, text is never
// empty); a captured content is a piece of the document; both readings
// agree on acceptance and, for an accepted document, on every event.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xml/xml_reader.h"

namespace folvane {
namespace {

class RecordingHandler : public XmlHandler {
 public:
  RecordingHandler(std::string_view document, uint8_t capture_mask)
      : document_(document), capture_mask_(capture_mask) {}

  Status StartElement(XmlStartTag& tag) override {
    FuzzRequire(tag.depth == static_cast<int>(open_.size()),
                "start depth is not the nesting depth");
    FuzzRequire(tag.depth < kMaxXmlDepth, "nesting beyond the bound");
    open_.push_back(Name(tag.name));
    tag.capture_content = (capture_mask_ >> (tag.depth % 8)) & 1;
    Log("S" + open_.back() + "@" + std::to_string(tag.depth));
    return Status();
  }

  Status EndElement(const XmlName& name, int depth,
                    std::string_view raw_content) override {
    FuzzRequire(!open_.empty() && depth == static_cast<int>(open_.size()) - 1,
                "end depth is not the nesting depth");
    FuzzRequire(open_.back() == Name(name), "end does not match its start");
    open_.pop_back();
    if (!raw_content.empty()) {
      FuzzRequire(document_.find(raw_content) != std::string_view::npos,
                  "captured content is not in the document");
    }
    Log("E@" + std::to_string(depth) + "[" + std::string(raw_content) + "]");
    return Status();
  }

  Status Text(std::string_view text, int depth) override {
    FuzzRequire(!text.empty(), "empty text event");
    FuzzRequire(depth == static_cast<int>(open_.size()) - 1,
                "text outside its element");
    // Pieces of one run of text may be cut anywhere: join them.
    std::string mark = "T@" + std::to_string(depth) + ":";
    if (!last_text_mark_.empty() && last_text_mark_ == mark) {
      log_.append(text);
    } else {
      Log(mark);
      log_.append(text);
      last_text_mark_ = mark;
    }
    return Status();
  }

  Status Markup(XmlMarkup kind, int depth) override {
    FuzzRequire(depth == static_cast<int>(open_.size()) - 1,
                "markup outside its element");
    Log((kind == XmlMarkup::Comment ? "C@" : "P@") + std::to_string(depth));
    return Status();
  }

  Status CdataSection(int depth) override {
    FuzzRequire(depth == static_cast<int>(open_.size()) - 1,
                "CDATA section outside its element");
    Log("D@" + std::to_string(depth));
    return Status();
  }

  const std::string& log() const { return log_; }
  bool AllClosed() const { return open_.empty(); }

 private:
  static std::string Name(const XmlName& name) {
    return "{" + std::string(name.ns) + "}" + std::string(name.local);
  }
  void Log(const std::string& entry) {
    log_.append("\n").append(entry);
    last_text_mark_.clear();
  }

  std::string_view document_;
  uint8_t capture_mask_;
  std::vector<std::string> open_;
  std::string log_;
  std::string last_text_mark_;
};

struct Reading {
  Status status;
  std::string log;
};

Reading Read(std::string_view document, uint8_t capture_mask, size_t chunk) {
  RecordingHandler handler(document, capture_mask);
  XmlReader reader(handler);
  Status status;
  std::string_view rest = document;
  while (!rest.empty() && status.Ok()) {
    status = reader.Feed(rest.substr(0, chunk));
    rest.remove_prefix(std::min(chunk, rest.size()));
  }
  if (status.Ok()) status = reader.Finish();
  if (status.Ok()) {
    FuzzRequire(reader.Done() && handler.AllClosed(),
                "accepted document with open elements");
  }
  return {status, handler.log()};
}

}  // namespace
}  // namespace folvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  FuzzInput in(data, size);
  uint8_t capture_mask = in.Byte();
  size_t chunk = 1 + in.Byte() % 64;
  std::string_view document = in.Rest();

  Reading whole = Read(document, capture_mask, document.size() + 1);
  Reading pieces = Read(document, capture_mask, chunk);
  FuzzRequire(whole.status.Ok() == pieces.status.Ok(),
              "whole and chunked reading disagree on acceptance");
  if (whole.status.Ok()) {
    FuzzRequire(whole.log == pieces.log,
                "whole and chunked reading give other events");
  } else {
    FuzzRequire(whole.status.Kind() == pieces.status.Kind(),
                "whole and chunked reading fail in other ways");
  }
  return 0;
}
