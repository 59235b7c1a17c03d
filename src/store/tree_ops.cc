// Copy, move and walk of whole trees.
//
// Copy and walk are depth-first over an explicit stack of frames, one per
// collection being worked through, because a client builds the tree and so
// decides how deep a recursion would go. A copy frame keeps its source
// collection open until its level ends (the listing was taken through it);
// a walk frame holds only the names, since the walk closes each collection
// as soon as it has been listed.
//
// Links are followed by both. A copy is bounded by its nesting limit; a walk
// has none, so it lists the members of each collection (by device and
// inode) once: a collection met again, whether through a link back to an
// ancestor or through a second link to one already walked, is visited like
// any member but not descended into. Refusing only the collections on the
// current path is not enough: with two links to the next level in each
// collection, the walk would double at every level. The walk keeps the
// identity of every collection it has descended into, so its memory grows
// with the number of collections, not of files.
//
// Both COPY and MOVE with overwrite remove the destination before the
// source reaches it. Where the destination contains the source, that would
// remove the source too; where it lies inside the source, it removes part of
// the source (and a copy would copy into itself). The cleaned paths are
// compared segment by segment before anything is touched. A move also sets
// an old destination collection aside instead of removing it, so a rename
// that then fails can put it back; a file over a file is one rename.

#include "store/tree_ops.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/file_replace.h"
#include "store/leftover_guard.h"
#include "store/path_clean.h"
#include "store/temporary_name.h"

namespace folvane {
namespace {

// Entries down to 999 levels below the source are copied.
constexpr int kNestingLimit = 1000;
// Names tried for setting a destination aside before the move gives up.
constexpr int kAsideAttempts = 16;
// Looks at a destination that other requests keep taking and freeing
// before the move gives up.
constexpr int kMoveAttempts = 3;

constexpr int kCreated = 201;
constexpr int kNoContent = 204;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kConflict = 409;
constexpr int kPreconditionFailed = 412;
constexpr int kServerError = 500;

// The file-system path with the links of its parents resolved, and of its
// last element too when follow_last is set (a copy reads through a link; a
// move, and the removal of a replaced destination, act on the link itself).
// nullopt when the path or its parent cannot be resolved.
std::optional<std::string> RealPathOf(const DirectoryStore& store,
                                      std::string_view path, bool follow_last) {
  std::string mapped;
  if (!store.MapPath(path, &mapped)) return std::nullopt;
  char buf[PATH_MAX];
  if (follow_last || mapped == store.CleanRoot()) {
    if (::realpath(mapped.c_str(), buf) != nullptr) return std::string(buf);
    if (mapped == store.CleanRoot()) return std::nullopt;
  }
  SplitName split = SplitLastElement(mapped);
  const std::string& parent = split.dir;
  const std::string& name = split.base;
  if (::realpath(parent.c_str(), buf) == nullptr) return std::nullopt;
  std::string real(buf);
  if (real != "/") real.push_back('/');
  return real + name;
}

// One overlap test on a pair of paths of the same kind (cleaned resource
// paths, or resolved file-system paths).
Status CheckPair(std::string_view src, std::string_view dst, bool overwrite) {
  if (src != dst && IsAtOrBelow(src, dst)) {
    return Status::InvalidInput("destination " + std::string(dst) +
                                " lies inside " + std::string(src));
  }
  if (overwrite && IsAtOrBelow(dst, src)) {
    return Status::InvalidInput("replacing " + std::string(dst) +
                                " would remove " + std::string(src));
  }
  return Status();
}

// The refusal that keeps a copy or move from losing its source. The paths,
// cleaned resource paths, are compared as written and again with links
// resolved: /l/x, with /l a link to /d, lies inside /d as surely as /d/x does.
Status CheckOverlap(const DirectoryStore& store, std::string_view source,
                    std::string_view destination, bool overwrite,
                    bool follow_source) {
  Status lexical = CheckPair(source, destination, overwrite);
  if (!lexical.Ok()) return lexical;
  std::optional<std::string> src = RealPathOf(store, source, follow_source);
  std::optional<std::string> dst = RealPathOf(store, destination, false);
  if (!src || !dst) return Status();
  return CheckPair(*src, *dst, overwrite);
}

TreeOutcome Failure(int status, Status error) {
  return TreeOutcome{status, std::move(error)};
}

// ---- Copy ----

struct CopyFrame {
  StoreFile source;  // open until this level of the copy ends
  std::string source_path;
  std::string destination_path;
  std::vector<std::string> names;
  size_t next = 0;
  int nesting = 0;
};

class TreeCopier {
 public:
  TreeCopier(DirectoryStore& store, bool overwrite)
      : store_(store), overwrite_(overwrite) {}

  TreeOutcome Run(std::string_view source, std::string_view destination,
                  Depth depth) {
    TreeOutcome top = CopyEntry(source, destination, 0, depth);
    if (!top.error.Ok()) return top;
    while (!stack_.empty()) {
      CopyFrame& frame = stack_.back();
      if (frame.next == frame.names.size()) {
        stack_.pop_back();
        continue;
      }
      const std::string& name = frame.names[frame.next++];
      std::string from = JoinPath(frame.source_path, name);
      std::string to = JoinPath(frame.destination_path, name);
      // CopyEntry may push a frame, so frame is not used after it.
      TreeOutcome member =
          CopyEntry(from, to, frame.nesting + 1, Depth::Infinity);
      if (!member.error.Ok()) return member;
    }
    return top;
  }

 private:
  // Copies one entry. A collection whose members are to be copied is pushed
  // onto the stack, with its source still open.
  TreeOutcome CopyEntry(std::string_view source, std::string_view destination,
                        int nesting, Depth depth) {
    if (nesting >= kNestingLimit) {
      return Failure(kServerError, Status::InvalidInput(
                                       "copy nests deeper than 1000 levels"));
    }
    Result<StoreFile> src = store_.Open(source, AccessMode::ReadOnly);
    if (!src.Ok()) return SourceFailure(src.Error());
    Result<EntryInfo> info = src->Examine();
    if (!info.Ok()) return SourceFailure(info.Error());
    // A device or FIFO has no content to copy: /dev/zero reached through a
    // link would fill the disk, a FIFO would wait for a writer. Refused like
    // a socket, which cannot be opened at all.
    if (!info->is_collection && !info->is_regular) {
      return Failure(kServerError, Status(ErrorKind::InvalidTarget,
                                          "copy: not a regular file"));
    }

    int success = kCreated;
    Result<EntryInfo> existing = store_.Examine(destination);
    if (existing.Ok()) {
      if (!overwrite_) {
        return Failure(kPreconditionFailed,
                       Status(ErrorKind::AlreadyExists, "destination exists"));
      }
      // A file copied over a file takes its place by a rename once all of
      // it is written (CopyFile): removed first, the old file would be lost
      // to a copy that then fails, a full disk say.
      if (info->is_collection || existing->is_collection) {
        Status removed = store_.RemoveTree(destination);
        if (!removed.Ok() && removed.Kind() != ErrorKind::NotFound) {
          return Failure(kForbidden, std::move(removed));
        }
      }
      success = kNoContent;
    } else if (existing.Error().Kind() != ErrorKind::NotFound) {
      return Failure(kForbidden, existing.Error());
    }

    if (!info->is_collection) {
      return CopyFile(*src, destination, info->perm, success);
    }
    Status made = store_.MakeCollection(destination, info->perm);
    if (!made.Ok()) {
      // Made by another request since the look: without overwrite that is
      // the same as finding it there.
      const bool taken = !overwrite_ && made.Kind() == ErrorKind::AlreadyExists;
      return Failure(taken ? kPreconditionFailed : kForbidden, std::move(made));
    }
    if (depth != Depth::Infinity) return TreeOutcome{success, Status()};
    Result<std::vector<std::string>> names = src->ListEntries();
    if (!names.Ok()) return Failure(kForbidden, names.Error());
    stack_.push_back(CopyFrame{std::move(*src), std::string(source),
                               std::string(destination), std::move(*names), 0,
                               nesting});
    return TreeOutcome{success, Status()};
  }

  static TreeOutcome SourceFailure(const Status& error) {
    return Failure(
        error.Kind() == ErrorKind::NotFound ? kNotFound : kServerError, error);
  }

  // The copy is written aside and named only when complete, so a failure
  // part-way leaves neither a partial file nor a lost old one.
  TreeOutcome CopyFile(StoreFile& src, std::string_view destination,
                       uint32_t perm, int success) {
    Result<FileReplacement> dst =
        FileReplacement::Begin(store_, destination, perm, ReplaceWhat::Entry);
    if (!dst.Ok()) {
      // A missing parent is the client's conflict; anything else a refusal.
      return Failure(
          dst.Error().Kind() == ErrorKind::NotFound ? kConflict : kForbidden,
          dst.Error());
    }
    Status copied = dst->CopyFrom(src);
    if (!copied.Ok()) return Failure(kServerError, std::move(copied));
    // Flushing is where some file systems report that the data did not land.
    // Without overwrite, a file that another request put there since the
    // look is kept, as one found there would have been.
    Result<EntryInfo> committed =
        dst->Commit(overwrite_ ? Placement::Replace : Placement::OnlyIfAbsent);
    if (!committed.Ok()) {
      const bool taken = committed.Error().Kind() == ErrorKind::AlreadyExists;
      return Failure(taken ? kPreconditionFailed : kServerError,
                     committed.Error());
    }
    return TreeOutcome{success, Status()};
  }

  DirectoryStore& store_;
  const bool overwrite_;
  std::vector<CopyFrame> stack_;
};

// ---- Move ----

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
// replaced the old destination. Then the old one stays under its aside
// name, which carries this process, so a later listing removes it once
// this process has ended (IsStaleTemporary); until then it can be found.
// Either way the move failed; a failed restore is a failure of the server
// (500) rather than a refusal (403).
TreeOutcome FailAndRestore(DirectoryStore& store, const std::string& aside,
                           const std::string& dst, Status why) {
  Status restored = store.RenameEntry(aside, dst, RenameMode::NoReplace);
  if (!restored.Ok()) {
    return Failure(kServerError, Status(restored.Kind(),
                                        why.Message() + "; and " + dst +
                                            " could not be put back from " +
                                            aside + ": " + restored.Message()));
  }
  store.SyncParent(dst).IgnoreError();
  return Failure(kForbidden, std::move(why));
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
  if (!synced.Ok()) return Failure(kForbidden, std::move(synced));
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
    if (!renamed.Ok()) return Failure(kForbidden, std::move(renamed));
    return Synced(store, src, dst, kNoContent);
  }
  // The directory of both the destination and its aside name, held open
  // so that a termination signal can put the destination back.
  Result<StoreFile> parent = store.Open(ParentPath(dst), AccessMode::ReadOnly);
  Result<std::string> aside = SetAside(store, dst);
  if (!aside.Ok()) return Failure(kForbidden, aside.Error());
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
      return Failure(kServerError,
                     Status(back.Kind(),
                            removed.Message() + "; and " + dst +
                                " could not be moved back: " + back.Message()));
    }
    store.SyncParent(src).IgnoreError();
    return FailAndRestore(store, *aside, dst, std::move(removed));
  }
  return Synced(store, src, dst, kNoContent);
}

// ---- Walk ----

struct WalkFrame {
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
  Depth member_depth = Depth::Zero;
};

class TreeWalker {
 public:
  TreeWalker(DirectoryStore& store, const WalkVisitor& visitor)
      : store_(store), visitor_(visitor) {}

  Status Run(std::string_view start, const EntryInfo& start_info, Depth depth) {
    Status entered = Enter(start, start_info, depth);
    if (!entered.Ok()) return entered;
    while (!stack_.empty()) {
      WalkFrame& frame = stack_.back();
      if (frame.next == frame.names.size()) {
        stack_.pop_back();
        continue;
      }
      const std::string member =
          JoinPath(frame.path, frame.names[frame.next++]);
      const Depth member_depth = frame.member_depth;
      Result<EntryInfo> info = store_.Examine(member);
      if (!info.Ok()) {
        Status answer = visitor_(member, nullptr, &info.Error());
        if (!answer.Ok() && answer.Kind() != ErrorKind::SkipMembers) {
          return answer;
        }
        continue;
      }
      // Enter may push a frame, so frame is not used after it.
      Status walked = Enter(member, *info, member_depth);
      if (walked.Ok()) continue;
      if (walked.Kind() != ErrorKind::SkipMembers) return walked;
      // SkipMembers for a file ends the walk of the rest of its collection;
      // the collection's own parent goes on with its next member.
      stack_.pop_back();
      if (stack_.empty()) return walked;
    }
    return Status();
  }

 private:
  // Visits one resource; a collection whose members are to be walked is
  // pushed onto the stack with its listing.
  Status Enter(std::string_view path, const EntryInfo& info, Depth depth) {
    Status answer = visitor_(path, &info, nullptr);
    if (!answer.Ok()) {
      if (answer.Kind() == ErrorKind::SkipMembers && info.is_collection) {
        return Status();
      }
      return answer;
    }
    if (!info.is_collection || depth == Depth::Zero) return Status();
    // A collection whose members were walked (or are being walked) before.
    if (!descended_.insert({info.dev, info.ino}).second) return Status();
    Result<std::vector<std::string>> names = ListMembers(path);
    if (!names.Ok()) {
      Status again = visitor_(path, &info, &names.Error());
      if (again.Ok() || again.Kind() == ErrorKind::SkipMembers) {
        return Status();
      }
      return again;
    }
    stack_.push_back(
        WalkFrame{std::string(path), std::move(*names), 0,
                  depth == Depth::One ? Depth::Zero : Depth::Infinity});
    return Status();
  }

  // Lists a collection and closes it at once, before any member is visited,
  // so a walk holds no descriptor per level.
  Result<std::vector<std::string>> ListMembers(std::string_view path) {
    Result<StoreFile> dir = store_.Open(path, AccessMode::ReadOnly);
    if (!dir.Ok()) return dir.Error();
    Result<std::vector<std::string>> names = dir->ListEntries();
    // Closing a read-only handle cannot lose anything.
    dir->Close().IgnoreError();
    return names;
  }

  DirectoryStore& store_;
  const WalkVisitor& visitor_;
  std::vector<WalkFrame> stack_;
  // Device and inode of every collection the walk has descended into (or
  // tried to: one whose listing failed is not tried again).
  std::set<std::pair<uint64_t, uint64_t>> descended_;
};

}  // namespace

TreeOutcome CopyTree(DirectoryStore& store, std::string_view source,
                     std::string_view destination, bool overwrite,
                     Depth depth) {
  if (depth == Depth::One) {
    return Failure(kServerError, Status::Internal("a copy has no depth 1"));
  }
  Status overlap =
      CheckOverlap(store, CleanResourcePath(source),
                   CleanResourcePath(destination), overwrite, true);
  if (!overlap.Ok()) return Failure(kForbidden, std::move(overlap));
  return TreeCopier(store, overwrite).Run(source, destination, depth);
}

TreeOutcome MoveTree(DirectoryStore& store, std::string_view source,
                     std::string_view destination, bool overwrite) {
  const std::string src = CleanResourcePath(source);
  const std::string dst = CleanResourcePath(destination);
  Status overlap = CheckOverlap(store, src, dst, overwrite, false);
  if (!overlap.Ok()) return Failure(kForbidden, std::move(overlap));

  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    Result<EntryInfo> existing = store.Examine(dst);
    if (existing.Ok()) {
      if (!overwrite) {
        return Failure(kPreconditionFailed,
                       Status(ErrorKind::AlreadyExists, "destination exists"));
      }
      return MoveOver(store, src, dst, *existing);
    }
    if (existing.Error().Kind() != ErrorKind::NotFound) {
      return Failure(kForbidden, existing.Error());
    }
    // Free when looked at, but another request may take the name before
    // the rename: a rename that never replaces settles it.
    Status renamed = store.RenameEntry(src, dst, RenameMode::NoReplace);
    if (renamed.Ok()) return Synced(store, src, dst, kCreated);
    if (renamed.Kind() != ErrorKind::AlreadyExists) {
      return Failure(kForbidden, std::move(renamed));
    }
    if (!overwrite) return Failure(kPreconditionFailed, std::move(renamed));
    // Taken meanwhile, and replacing is allowed: replace it.
  }
  return Failure(kForbidden, Status(ErrorKind::AlreadyExists,
                                    "destination " + dst + " keeps changing"));
}

Status WalkTree(DirectoryStore& store, Depth depth, std::string_view start,
                const EntryInfo& start_info, const WalkVisitor& visitor) {
  return TreeWalker(store, visitor).Run(start, start_info, depth);
}

}  // namespace folvane
