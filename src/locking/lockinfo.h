#pragma once
// The body of a LOCK request: a lockinfo element asking for a lock scope,
// a lock type and naming an owner.
//
// Elements are matched by local name in any namespace: clients disagree on
// whether they put lockinfo in "DAV:". lockinfo must be the root; lockscope,
// locktype and owner count as its children only, exclusive and shared only
// inside lockscope, write only inside locktype. Everything else is skipped.
// The owner's content is kept as the raw bytes of the body, since the reply
// hands it back to the client unchanged.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/request_record.h"
#include "util/status.h"

namespace folvane {

struct LockInfo {
  bool exclusive = false;
  bool shared = false;
  bool write = false;
  // Between the owner tags, byte for byte; "" without an owner element. Of
  // several owner elements the last counts.
  std::string owner_xml;
  // The owner passed the bound it was read with; owner_xml is then empty
  // and the rest of the body unread.
  bool owner_too_large = false;

  // The two kinds of lock this server grants: a write lock of one scope.
  bool ExclusiveWrite() const { return exclusive && write && !shared; }
  bool SharedWrite() const { return shared && write && !exclusive; }
};

inline constexpr size_t kUnboundedOwner = std::numeric_limits<size_t>::max();

// Reads the body to the end of its root element. nullopt for a body of zero
// bytes (a LOCK refresh). InvalidInput for a body that is not acceptable
// XML, holds no element (white space only, a declaration only) or whose
// root is not lockinfo; a failed read is returned as it came. An owner of
// more than max_owner bytes stops the reading there: the body is then
// judged no further, and owner_too_large is set.
Result<std::optional<LockInfo>> ParseLockInfo(
    RequestBody& body, size_t max_owner = kUnboundedOwner);
// The same for a body held in memory.
Result<std::optional<LockInfo>> ParseLockInfo(std::string_view body);

}  // namespace folvane
