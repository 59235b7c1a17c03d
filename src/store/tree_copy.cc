// CopyTree: depth-first over an explicit stack of frames, one per
// collection being copied, because a client builds the tree and so decides
// how deep a recursion would go. A frame keeps its source collection open
// until its level ends (the listing was taken through it). Links are
// followed; the nesting limit bounds the copy. Files are written aside and
// named only when complete (FileReplacement). Kept apart from the move and
// the walk, which share nothing with it but the overlap check.

#include <string>
#include <utility>
#include <vector>

#include "store/file_replace.h"
#include "store/path_clean.h"
#include "store/tree_ops.h"
#include "store/tree_outcome.h"
#include "store/tree_overlap.h"

namespace folvane {
namespace {

// Entries down to 999 levels below the source are copied.
constexpr int kNestingLimit = 1000;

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
      return TreeFailure(
          kTreeServerError,
          Status::InvalidInput("copy nests deeper than 1000 levels"));
    }
    Result<StoreFile> src = store_.Open(source, AccessMode::ReadOnly);
    if (!src.Ok()) return SourceFailure(src.Error());
    Result<EntryInfo> info = src->Examine();
    if (!info.Ok()) return SourceFailure(info.Error());
    // A device or FIFO has no content to copy: /dev/zero reached through a
    // link would fill the disk, a FIFO would wait for a writer. Refused like
    // a socket, which cannot be opened at all.
    if (!info->is_collection && !info->is_regular) {
      return TreeFailure(kTreeServerError, Status(ErrorKind::InvalidTarget,
                                                  "copy: not a regular file"));
    }

    int success = kTreeCreated;
    Result<EntryInfo> existing = store_.Examine(destination);
    if (existing.Ok()) {
      if (!overwrite_) {
        return DestinationExists();
      }
      // A file copied over a file takes its place by a rename once all of
      // it is written (CopyFile): removed first, the old file would be lost
      // to a copy that then fails, a full disk say.
      if (info->is_collection || existing->is_collection) {
        Status removed = store_.RemoveTree(destination);
        if (!removed.Ok() && removed.Kind() != ErrorKind::NotFound) {
          return TreeFailure(kTreeForbidden, std::move(removed));
        }
      }
      success = kTreeNoContent;
    } else if (existing.Error().Kind() != ErrorKind::NotFound) {
      return TreeFailure(kTreeForbidden, existing.Error());
    }

    if (!info->is_collection) {
      return CopyFile(*src, destination, info->perm, success);
    }
    Status made = store_.MakeCollection(destination, info->perm);
    if (!made.Ok()) {
      // Made by another request since the look: without overwrite that is
      // the same as finding it there.
      const bool taken = !overwrite_ && made.Kind() == ErrorKind::AlreadyExists;
      return TreeFailure(taken ? kTreePreconditionFailed : kTreeForbidden,
                         std::move(made));
    }
    if (depth != Depth::Infinity) return TreeOutcome{success, Status()};
    Result<std::vector<std::string>> names = src->ListEntries();
    if (!names.Ok()) return TreeFailure(kTreeForbidden, names.Error());
    store_.DropUnreachable(source, *names);
    stack_.push_back(CopyFrame{std::move(*src), std::string(source),
                               std::string(destination), std::move(*names), 0,
                               nesting});
    return TreeOutcome{success, Status()};
  }

  static TreeOutcome SourceFailure(const Status& error) {
    return TreeFailure(
        error.Kind() == ErrorKind::NotFound ? kTreeNotFound : kTreeServerError,
        error);
  }

  // The copy is written aside and named only when complete, so a failure
  // part-way leaves neither a partial file nor a lost old one.
  TreeOutcome CopyFile(StoreFile& src, std::string_view destination,
                       uint32_t perm, int success) {
    Result<FileReplacement> dst =
        FileReplacement::Begin(store_, destination, perm, ReplaceWhat::Entry);
    if (!dst.Ok()) {
      // A missing parent is the client's conflict; anything else a refusal.
      return TreeFailure(dst.Error().Kind() == ErrorKind::NotFound
                             ? kTreeConflict
                             : kTreeForbidden,
                         dst.Error());
    }
    Status copied = dst->CopyFrom(src);
    if (!copied.Ok()) return TreeFailure(kTreeServerError, std::move(copied));
    // Flushing is where some file systems report that the data did not land.
    // Without overwrite, a file that another request put there since the
    // look is kept, as one found there would have been.
    Result<EntryInfo> committed =
        dst->Commit(overwrite_ ? Placement::Replace : Placement::OnlyIfAbsent);
    if (!committed.Ok()) {
      const bool taken = committed.Error().Kind() == ErrorKind::AlreadyExists;
      return TreeFailure(taken ? kTreePreconditionFailed : kTreeServerError,
                         committed.Error());
    }
    return TreeOutcome{success, Status()};
  }

  DirectoryStore& store_;
  const bool overwrite_;
  std::vector<CopyFrame> stack_;
};

}  // namespace

TreeOutcome CopyTree(DirectoryStore& store, std::string_view source,
                     std::string_view destination, bool overwrite,
                     Depth depth) {
  if (depth == Depth::One) {
    return TreeFailure(kTreeServerError,
                       Status::Internal("a copy has no depth 1"));
  }
  Status overlap =
      CheckOverlap(store, CleanResourcePath(source),
                   CleanResourcePath(destination), overwrite, true);
  if (!overlap.Ok()) return TreeFailure(kTreeForbidden, std::move(overlap));
  return TreeCopier(store, overwrite).Run(source, destination, depth);
}

}  // namespace folvane
