#include "locking/lockinfo.h"

#include "xml/xml_reader.h"

namespace folvane {
namespace {

// Which element a depth-1 child of lockinfo is, so its children can be
// judged by their parent.
enum class Child { Other, LockScope, LockType, Owner };

class LockInfoHandler : public XmlHandler {
 public:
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
      if (child_ == Child::Owner) tag.capture_content = true;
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
      if (child_ == Child::Owner) info_.owner_xml.assign(raw_content);
      child_ = Child::Other;
    }
    return Status();
  }

  LockInfo& Info() { return info_; }

 private:
  LockInfo info_;
  Child child_ = Child::Other;
};

Result<std::optional<LockInfo>> Outcome(const XmlReader& reader, Status read,
                                        LockInfoHandler& handler) {
  if (reader.BytesFed() == 0) {
    if (read.FromSystemCall()) return read;
    return std::optional<LockInfo>();
  }
  if (!read.Ok()) return read;
  return std::optional<LockInfo>(std::move(handler.Info()));
}

}  // namespace

Result<std::optional<LockInfo>> ParseLockInfo(RequestBody& body) {
  LockInfoHandler handler;
  XmlReader reader(handler);
  Status read = reader.ReadFrom(body);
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
