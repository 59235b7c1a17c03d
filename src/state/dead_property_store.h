#pragma once
// DeadPropertyStore: where the properties that clients set are kept, when
// the server keeps any (with a state database). It sits in state/ beside
// LockTable because both are the kept state that RequestContext hands to
// every handler: state/ lies below every directory of handlers (locking/,
// props/ and dav/ all reach down to it), and the database that implements
// both interfaces lives here too, so it need include nothing above itself.
//
// Each property belongs to a resource by its path and by the identity of
// the file that stood there when it was set: device, inode and birth (see
// DirectoryStore::Birth). A row whose identity no longer matches the file at
// its path belongs to a file that is gone, and is dropped when met. Device
// and inode alone would not do: a file system hands a freed inode number to
// the next new file at once, often in the same directory.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/directory_store.h"
#include "util/status.h"

namespace folvane {

// The caps on what one resource may carry; beyond them a PROPPATCH stores
// nothing (507 for the property that breaks the cap).
inline constexpr size_t kMaxDeadValueBytes = 64 * 1024;
inline constexpr size_t kMaxDeadPropertiesPerResource = 256;

struct DeadProperty {
  std::string ns;
  std::string local;
  // The whole property element as it is written in a reply: its name, the
  // namespace declarations its value needs, xml:lang, then the value.
  std::string element;
};

struct ResourceIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  // 0 where the file system offers neither a birth time nor a generation:
  // then device and inode are all there is.
  uint64_t birth = 0;
};

// The identity of the resource at path, which info describes.
inline ResourceIdentity IdentityOf(const DirectoryStore& store,
                                   std::string_view path,
                                   const EntryInfo& info) {
  return {info.dev, info.ino, store.Birth(path, info.dev, info.ino)};
}

struct DeadPropertyChange {
  bool remove = false;
  DeadProperty property;  // element unused for a removal
};

class DeadPropertyStore {
 public:
  virtual ~DeadPropertyStore() = default;

  // Refills out with the properties of the resource at path, by namespace
  // and name; rows of another file at that path are dropped.
  virtual Status Load(std::string_view path, ResourceIdentity id,
                      std::vector<DeadProperty>& out) = 0;
  // Loads may share one read of the store between them; this ends it, so
  // that nothing is held while the caller waits (on its output, say). The
  // next Load begins anew.
  virtual void EndReads() {}
  // Applies the changes in order, all or none, in one transaction. When
  // the resource would then carry more than kMaxDeadPropertiesPerResource,
  // nothing is applied and *over_limit is the index of the change that
  // broke the cap; otherwise it is -1.
  virtual Status Apply(std::string_view path, ResourceIdentity id,
                       std::span<const DeadPropertyChange> changes,
                       int* over_limit) = 0;
  // The file at path, known as was, was replaced by the server itself (a
  // PUT renames a new file into place): its properties pass to now.
  virtual Status Adopt(std::string_view path, ResourceIdentity was,
                       ResourceIdentity now) = 0;
  // The tree operations, each on the resource at path and every resource
  // below it, after the files have been changed. The rows that Move and
  // Copy write replace those at the destination and take on the identity
  // of the file they meet at the next Load: the server itself put that
  // file there. Copy without members copies the resource's own rows only.
  virtual Status Remove(std::string_view path) = 0;
  virtual Status Move(std::string_view from, std::string_view to) = 0;
  virtual Status Copy(std::string_view from, std::string_view to,
                      bool with_members) = 0;
};

}  // namespace folvane
