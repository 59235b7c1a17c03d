#include "locking/lockinfo.h"

#include "xml/xml_reader.h"

namespace folvane {
namespace {

// Which element a depth-1 child of lockinfo is, so its children can be
// judged by their parent.
enum class Child { Other, LockScope, LockType, Owner };

class LockInfoHandler : public XmlHandler {
 public:
  explicit LockInfoHandler(size_t max_owner = kUnboundedOwner)
      : max_owner_(max_owner) {}
  // Set before parsing, so that the owner's start can be placed.
  void Watch(const XmlReader* reader) { reader_ = reader; }

  Status StartElement(XmlStartTag& tag) override {
    std::string_view local = tag.name.local;
    if (tag.depth == 0) {
      if (local != "lockinfo") {
        return Status::InvalidInput("lockinfo: the root element is " +
                                    std::string(local));
      }
      return Status();
    }
    if (tag.depth == 1) {
      child_ = local == "lockscope"  ? Child::LockScope
               : local == "locktype" ? Child::LockType
               : local == "owner"    ? Child::Owner
                                     : Child::Other;
      if (child_ == Child::Owner) {
        tag.capture_content = true;
        owner_fed_ = reader_ != nullptr ? reader_->BytesFed() : 0;
        in_owner_ = true;
      }
      return Status();
    }
    if (tag.depth == 2) {
      if (child_ == Child::LockScope) {
        if (local == "exclusive") info_.exclusive = true;
        if (local == "shared") info_.shared = true;
      } else if (child_ == Child::LockType && local == "write") {
        info_.write = true;
      }
    }
    return Status();
  }

  Status EndElement(const XmlName&, int depth,
                    std::string_view raw_content) override {
    if (depth == 1) {
      if (child_ == Child::Owner) {
        in_owner_ = false;
        if (raw_content.size() > max_owner_) return TooLarge();
        info_.owner_xml.assign(raw_content);
      }
      child_ = Child::Other;
    }
    return Status();
  }

  LockInfo& Info() { return info_; }

  // Every byte fed after the piece in which the owner began, while it is
  // still open, is owner content: once they pass the bound, the capture
  // (which keeps them all) must stop before the next piece.
  bool OwnerPastBound() const {
    return in_owner_ && reader_ != nullptr &&
           static_cast<uint64_t>(reader_->BytesFed() - owner_fed_) > max_owner_;
  }
  Status TooLarge() {
    info_.owner_too_large = true;
    info_.owner_xml.clear();
    return Status::InvalidInput("lockinfo: the owner is too large");
  }

 private:
  LockInfo info_;
  Child child_ = Child::Other;
  size_t max_owner_;
  const XmlReader* reader_ = nullptr;
  bool in_owner_ = false;
  int64_t owner_fed_ = 0;
};

// The request body, read on only while the owner stays within its bound.
class BoundedOwnerSource {
 public:
  BoundedOwnerSource(RequestBody& body, LockInfoHandler& handler)
      : body_(body), handler_(handler) {}
  Result<size_t> Read(char* buf, size_t size) {
    if (handler_.OwnerPastBound()) return handler_.TooLarge();
    return body_.Read(buf, size);
  }

 private:
  RequestBody& body_;
  LockInfoHandler& handler_;
};

Result<std::optional<LockInfo>> Outcome(const XmlReader& reader, Status read,
                                        LockInfoHandler& handler) {
  if (reader.BytesFed() == 0) {
    if (read.FromSystemCall()) return read;
    return std::optional<LockInfo>();
  }
  if (handler.Info().owner_too_large) {
    return std::optional<LockInfo>(std::move(handler.Info()));
  }
  if (!read.Ok()) return read;
  return std::optional<LockInfo>(std::move(handler.Info()));
}

}  // namespace

Result<std::optional<LockInfo>> ParseLockInfo(RequestBody& body,
                                              size_t max_owner) {
  LockInfoHandler handler(max_owner);
  XmlReader reader(handler);
  handler.Watch(&reader);
  BoundedOwnerSource source(body, handler);
  Status read = reader.ReadFrom(source);
  return Outcome(reader, std::move(read), handler);
}

Result<std::optional<LockInfo>> ParseLockInfo(std::string_view body) {
  LockInfoHandler handler;
  XmlReader reader(handler);
  Status read = reader.Feed(body);
  if (read.Ok()) read = reader.Finish();
  return Outcome(reader, std::move(read), handler);
}

}  // namespace folvane
