#pragma once
// FileReplacement: new content for one file of the tree that takes effect
// whole or not at all.
//
// The content is written to a temporary file first and reaches the path
// only in Commit, after it was flushed to stable storage, so that a body
// that breaks off, a failed write or a crash never leaves a truncated or
// half-written file where the old one was. Two ways:
//
//  - Rename: for a new file, and for a plain regular file with one link.
//    The temporary file is made in the target's own directory, unnamed
//    (O_TMPFILE) where the file system offers it, so that a process killed
//    mid-body leaves nothing behind; it is given the old file's nine
//    permission bits and then named over the target. Readers see the old
//    file or the new one, never a mix, and of two replacements running at
//    once one wins whole.
//  - Copy: for a symbolic link (the link must stay a link and its target
//    get the content), a file with several hard links (all names must see
//    the new content), and an existing file in a directory that refuses new
//    entries. The content is spooled to an unnamed temporary file and copied
//    into the target only once all of it has arrived.
//
// Each way has its own state (RenameWay, CopyWay) and its own Prepare and
// Commit. Begin chooses the way once, from what it found at the path (a
// rename that the directory refuses falls back to a copy there); nothing
// after Begin changes it.
//
// Only regular files are replaced: a collection, a FIFO, a socket or a
// device is refused before anything is opened for writing, and the check
// that opens an existing file never blocks.
//
// A copy wants the other meaning of replacing (ReplaceWhat::Entry): the
// name gets a new file of its own, with the bits it is given, whatever was
// there (a link is replaced, not followed; other hard links keep the old
// content). That is always the rename way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/directory_store.h"
#include "store/leftover_guard.h"
#include "util/status.h"
#include "util/unique_fd.h"

namespace folvane {

// What Begin prepares to replace: the content of the file at the path
// (PUT), or the entry at the path with a new file (a copy).
enum class ReplaceWhat { Content, Entry };

// How Commit treats the path: replace whatever is there, or put the new
// file there only while nothing is (If-None-Match: *, Overwrite: F). The
// second is decided by the file system at the moment the name is given
// (link of the unnamed file, or a rename that never replaces), so a file
// that another request put there after Begin looked is kept.
enum class Placement { Replace, OnlyIfAbsent };

class FileReplacement {
 public:
  // Prepares new content for path (a resource path, cleaned and mapped by
  // store). Nothing at the path changes until Commit. create_perm: the
  // permission bits of a file that did not exist (the umask applies).
  // Errors: NotFound for a refused name or a missing parent collection;
  // InvalidTarget when the path names a collection or a file that is not
  // regular; PermissionDenied when the existing file could not be opened
  // for writing or the directory refuses a new file; others as they came.
  // With ReplaceWhat::Entry the new file gets create_perm whether or not
  // something was at the path, Existing() stays empty, and only a
  // collection at the path is refused (InvalidTarget).
  static Result<FileReplacement> Begin(const DirectoryStore& store,
                                       std::string_view path,
                                       uint32_t create_perm,
                                       ReplaceWhat what = ReplaceWhat::Content);

  FileReplacement(FileReplacement&&) = default;
  // No assignment: it would drop a pending temporary file unremoved.
  FileReplacement& operator=(FileReplacement&&) = delete;
  // Abandons the content unless Commit succeeded: the path is left as it
  // was and the temporary file disappears.
  ~FileReplacement();

  // The file at the path when Begin looked, links followed; nullopt when
  // there was none. What preconditions are judged against.
  const std::optional<EntryInfo>& Existing() const { return existing_; }

  // Appends data to the new content.
  Status Write(std::string_view data);
  // Appends everything from source's current position to its end.
  Status CopyFrom(StoreFile& source);

  // Gives the new file this modification time (whole seconds since the
  // epoch) in Commit, once the last byte is written and before the content
  // is flushed: a file that takes the path by rename never shows the new
  // content there with another time. A time the file system refuses or
  // cannot hold is not an error; the EntryInfo of Commit says what the file
  // got.
  void SetModificationTime(int64_t seconds) { mtime_sec_ = seconds; }

  // Flushes the new content to stable storage and puts it in place. On
  // success: the file as it stands now. On failure the path holds the old
  // content, except when copying into a linked target fails part-way.
  // With Placement::OnlyIfAbsent: AlreadyExists, and nothing changed, when
  // something is at the path (or Begin found a file there).
  Result<EntryInfo> Commit(Placement placement = Placement::Replace);

 private:
  // What Begin found at the path. An absent path, and every path of
  // ReplaceWhat::Entry, leave it all empty.
  struct Look {
    std::optional<EntryInfo> existing;  // a regular file, links followed
    UniqueFd file;  // that file, open for writing to prove it may be
    bool dangling_link = false;  // a link to nothing, to be made at the end
    bool linked = false;         // a link, or one of several hard links
  };

  // The new file is made in the target's own directory and named over the
  // target in Commit.
  struct RenameWay {
    // Set while the new file has a name in dir_ (a file system without
    // O_TMPFILE, or the moment between naming and renaming).
    std::string temp_name;
    // Unlinks temp_name should a termination signal end the process.
    LeftoverGuard temp_guard;
  };

  // The content is spooled to an unnamed file anywhere and copied into the
  // existing target in Commit; through a dangling link the target is made
  // there first.
  struct CopyWay {
    UniqueFd target;  // open for writing; made in Commit for a dangling link
    bool make_target = false;
  };

  FileReplacement() = default;

  // An error with ENOENT means the file vanished under the look.
  static Result<Look> LookAtTarget(const std::string& mapped, ReplaceWhat what);
  Status OpenDirectory();
  Status PrepareRename(Look& look);
  Status PrepareCopy(UniqueFd target, bool make_target);
  Result<EntryInfo> CommitRename(RenameWay& way, Placement placement);
  Result<EntryInfo> CommitCopy(CopyWay& way, Placement placement);
  Status NameTemporary(RenameWay& way);

  std::string mapped_;    // the target's file-system path
  std::string dir_path_;  // its directory
  std::string base_;      // its last element
  UniqueFd dir_;          // the directory, for *at calls
  bool dir_syncable_ = false;
  UniqueFd temp_;        // the new content
  int64_t written_ = 0;  // its length
  // Declared after temp_: a target still open is closed before it.
  std::variant<RenameWay, CopyWay> way_;
  uint32_t create_perm_ = 0666;
  std::optional<int64_t> mtime_sec_;
  std::optional<EntryInfo> existing_;
  bool committed_ = false;
};

}  // namespace folvane
