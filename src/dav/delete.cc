// DELETE: removes a file, a link or a collection with everything in it,
// whatever the Depth header says. The reply is status-only in every case,
// also when a collection could be removed only in part: what went stays
// gone, and the client learns of the rest from the 405.

#include "dav/dav_service.h"
#include "locking/lock_check.h"
#include "store/path_clean.h"

namespace folvane {

HandlerResult HandleDelete(const RequestContext& context,
                           const RequestRecord& request, RequestBody&,
                           ResponseSink&) {
  // Its locks are held until the method returns, on every way out.
  ChangeTarget target = ConfirmChange(context, request);
  if (target.refusal.status != 0) return target.refusal;
  const std::string& path = target.path;
  Result<EntryInfo> info = context.store.Examine(path);
  if (!info.Ok()) {
    return {info.Error().Kind() == ErrorKind::NotFound ? 404 : 405,
            info.Error()};
  }
  // The store refuses the root itself (InvalidTarget): 405 like any other
  // failure to remove.
  Status removed = context.store.RemoveTree(path);
  // Acknowledged only once the removal would survive a crash.
  if (removed.Ok()) removed = context.store.SyncParent(path);
  if (!removed.Ok()) return {405, std::move(removed)};
  EndLocksOfRemovedTree(context, path, true);
  // A removal that failed midway keeps the rows: those of the members it
  // did remove belong to no file any more and are dropped when met. The
  // resource is gone whatever happens to its rows, and the reply says so;
  // the store reports a failure itself.
  if (context.dead_properties != nullptr) {
    context.dead_properties->Remove(CleanResourcePath(path)).IgnoreError();
  }
  return {204, Status()};
}

}  // namespace folvane
