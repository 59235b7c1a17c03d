// MoveTree: one rename, with the destination set aside rather than removed
// when it is replaced, so that a rename that then fails can put it back; a
// file over a file is one rename. Kept apart from the copy, with which it
// shares only the overlap check and its statuses.

#include <string>
#include <utility>

#include "store/leftover_guard.h"
#include "store/path_clean.h"
#include "store/temporary_name.h"
#include "store/tree_ops.h"
#include "store/tree_outcome.h"
#include "store/tree_overlap.h"

namespace folvane {
namespace {

// Names tried for setting a destination aside before the move gives up.
constexpr int kAsideAttempts = 16;
// Looks at a destination that other requests keep taking and freeing
// before the move gives up.
constexpr int kMoveAttempts = 3;

// Renames the existing destination to a free name in its own directory, so
// the same file system holds it and a rename can bring it back. Returns the
// name it now has.
Result<std::string> SetAside(DirectoryStore& store, const std::string& dst) {
  const std::string_view parent = ParentPath(dst);
  for (int i = 0; i < kAsideAttempts; ++i) {
    std::string aside = JoinPath(parent, AsideName(i));
    Status renamed = store.RenameEntry(dst, aside, RenameMode::NoReplace);
    if (renamed.Ok()) return aside;
    if (renamed.Kind() != ErrorKind::AlreadyExists) return renamed;
  }
  return Status(ErrorKind::AlreadyExists,
                "no free name to set " + dst + " aside");
}

// Puts the set-aside destination back. Never over something else: a
// request that took the name meanwhile has, as far as its client knows,
// replaced the old destination. Then the old one is removed now, as the
// request that took its name would have removed it. It must not wait for
// a later listing to find it stale: that waits for this process to end,
// and a resident worker does not, so its set-aside names would pile up
// until no name is left to set a destination aside.
// Either way the move failed. Lost to another request, it is refused
// (403) as any move is that another change got in the way of; a restore
// that fails for any other reason is a failure of the server (500).
TreeOutcome FailAndRestore(DirectoryStore& store, const std::string& aside,
                           const std::string& dst, Status why) {
  Status restored = store.RenameEntry(aside, dst, RenameMode::NoReplace);
  if (!restored.Ok() && restored.Kind() == ErrorKind::AlreadyExists) {
    // What cannot be removed stays under its name, for the sweep.
    store.RemoveTree(aside).IgnoreError();
  }
  if (!restored.Ok()) {
    return TreeFailure(
        restored.Kind() == ErrorKind::AlreadyExists ? kTreeForbidden
                                                    : kTreeServerError,
        Status(restored.Kind(), why.Message() + "; and " + dst +
                                    " could not be put back from " + aside +
                                    ": " + restored.Message()));
  }
  store.SyncParent(dst).IgnoreError();
  return TreeFailure(kTreeForbidden, std::move(why));
}

// Flushes the directories a move changed (both parents) before it is
// reported: an acknowledged move must survive a crash. A failed flush is a
// failed move as far as the client can rely on.
TreeOutcome Synced(DirectoryStore& store, const std::string& src,
                   const std::string& dst, int status) {
  Status synced = store.SyncParent(dst);
  if (synced.Ok() && ParentPath(src) != ParentPath(dst)) {
    synced = store.SyncParent(src);
  }
  if (!synced.Ok()) return TreeFailure(kTreeForbidden, std::move(synced));
  return TreeOutcome{status, Status()};
}

// Replaces the existing destination with the source.
TreeOutcome MoveOver(DirectoryStore& store, const std::string& src,
                     const std::string& dst, const EntryInfo& existing) {
  Result<EntryInfo> moving = store.Examine(src);
  if (moving.Ok() && !moving->is_collection && !existing.is_collection) {
    // A file over a file: rename(2) replaces it in one step, so a reader
    // never finds neither, and a failure leaves both as they were.
    Status renamed = store.RenameEntry(src, dst);
    if (!renamed.Ok()) return TreeFailure(kTreeForbidden, std::move(renamed));
    return Synced(store, src, dst, kTreeNoContent);
  }
  // The directory of both the destination and its aside name, held open
  // so that a termination signal can put the destination back.
  Result<StoreFile> parent = store.Open(ParentPath(dst), AccessMode::ReadOnly);
  Result<std::string> aside = SetAside(store, dst);
  if (!aside.Ok()) return TreeFailure(kTreeForbidden, aside.Error());
  LeftoverGuard guard;
  if (parent.Ok()) {
    guard = LeftoverGuard::Restore(parent->Fd(), SplitLastElement(*aside).base,
                                   SplitLastElement(dst).base);
  }
  // The name was free a moment ago; should another request take it now,
  // the source stays where it is rather than replace that request's work.
  Status renamed = store.RenameEntry(src, dst, RenameMode::NoReplace);
  guard.Disarm();
  if (!renamed.Ok()) {
    return FailAndRestore(store, *aside, dst, std::move(renamed));
  }
  Status removed = store.RemoveTree(*aside);
  if (!removed.Ok()) {
    // The old destination cannot be removed (what could be is gone): undo
    // the move, so the outcome is that of a removal failing before it.
    Status back = store.RenameEntry(dst, src, RenameMode::NoReplace);
    if (!back.Ok()) {
      return TreeFailure(
          kTreeServerError,
          Status(back.Kind(),
                 removed.Message() + "; and " + dst +
                     " could not be moved back: " + back.Message()));
    }
    store.SyncParent(src).IgnoreError();
    return FailAndRestore(store, *aside, dst, std::move(removed));
  }
  return Synced(store, src, dst, kTreeNoContent);
}

}  // namespace

TreeOutcome MoveTree(DirectoryStore& store, std::string_view source,
                     std::string_view destination, bool overwrite) {
  const std::string src = CleanResourcePath(source);
  const std::string dst = CleanResourcePath(destination);
  Status overlap = CheckOverlap(store, src, dst, overwrite, false);
  if (!overlap.Ok()) return TreeFailure(kTreeForbidden, std::move(overlap));

  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    Result<EntryInfo> existing = store.Examine(dst);
    if (existing.Ok()) {
      if (!overwrite) {
        return DestinationExists();
      }
      return MoveOver(store, src, dst, *existing);
    }
    if (existing.Error().Kind() != ErrorKind::NotFound) {
      return TreeFailure(kTreeForbidden, existing.Error());
    }
    // Free when looked at, but another request may take the name before
    // the rename: a rename that never replaces settles it.
    Status renamed = store.RenameEntry(src, dst, RenameMode::NoReplace);
    if (renamed.Ok()) return Synced(store, src, dst, kTreeCreated);
    if (renamed.Kind() != ErrorKind::AlreadyExists) {
      return TreeFailure(kTreeForbidden, std::move(renamed));
    }
    if (!overwrite)
      return TreeFailure(kTreePreconditionFailed, std::move(renamed));
    // Taken meanwhile, and replacing is allowed: replace it.
  }
  return TreeFailure(kTreeForbidden,
                     Status(ErrorKind::AlreadyExists,
                            "destination " + dst + " keeps changing"));
}

}  // namespace folvane
