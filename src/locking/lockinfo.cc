/*
 * Turns a LOCK request body into a LockInfo. The XML reader walks the bytes and calls back into a
 * handler, which sorts elements by depth and gathers the answer in one LockInfo. Both entry
 * points, streamed and in memory, end in the same function, which weighs the reader's status
 * against what the handler gathered. That status alone is not enough, since an empty body and an
 * oversized owner each need their own result.
 */
#include "locking/lockinfo.h"

#include "xml/xml_reader.h"

namespace folvane {
namespace {

// Which element a depth-1 child of lockinfo is, so its children can be
// judged by their parent.
enum class Child { Other, LockScope, LockType, Owner };

// One remembered child is enough instead of a stack, because only elements at depth 2 consult
// their parent.
class LockInfoHandler : public XmlHandler {
 public:
  explicit LockInfoHandler(size_t max_owner = kUnboundedOwner)
      : max_owner_(max_owner) {}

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
        // Cast to int64_t, the unbounded value would turn into -1 where size_t has 64 bits, so the
        // limit is then left unset.
        if (max_owner_ != kUnboundedOwner) {
          tag.capture_limit = static_cast<int64_t>(max_owner_);
        }
      }
      return Status();
    }
    if (tag.depth == 2) {
      if (child_ == Child::LockScope) {
        // Flags are only ever set: a lockscope with both exclusive and shared leaves both true,
        // and ExclusiveWrite() then refuses it.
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

  // The owner passed its bound: the reader kept none of it, and the rest
  // of the body is not read (the error stops the parse).
  Status CaptureOverflow(int depth) override {
    if (depth != 1 || child_ != Child::Owner) return Status();
    return TooLarge();
  }

 private:
  Status TooLarge() {
    // The flag is what tells this stop from malformed XML; the status kind is the same.
    info_.owner_too_large = true;
    info_.owner_xml.clear();
    return Status::InvalidInput("lockinfo: the owner is too large");
  }

  LockInfo info_;
  Child child_ = Child::Other;
  size_t max_owner_;
};

Result<std::optional<LockInfo>> Outcome(const XmlReader& reader, Status read,
                                        LockInfoHandler& handler) {
  if (reader.BytesFed() == 0) {
    // A read that failed before the first byte must not pass for a refresh.
    if (read.FromSystemCall()) return read;
    return std::optional<LockInfo>();
  }
  // Tested before the status, which the overflow has already turned into an error.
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
  Status read = reader.ReadFrom(body);
  return Outcome(reader, std::move(read), handler);
}

Result<std::optional<LockInfo>> ParseLockInfo(std::string_view body) {
  LockInfoHandler handler;
  XmlReader reader(handler);
  Status read = reader.Feed(body);
  // Finishing only after a good feed keeps the first error.
  if (read.Ok()) read = reader.Finish();
  return Outcome(reader, std::move(read), handler);
}

}  // namespace folvane
