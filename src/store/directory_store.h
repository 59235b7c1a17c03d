#pragma once
// DirectoryStore: the only road from the WebDAV methods to the served tree.
//
// Every resource path is cleaned lexically and joined below the root before
// any system call, so no path ("..", "//", percent-decoded slashes) reaches
// outside the root by its spelling. A path holding a NUL byte is refused
// without a system call: the kernel would cut it there. Symbolic links are
// followed by the calls that follow links (open, stat); the mapping itself
// never resolves them. The store keeps nothing but the root string.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"
#include "util/unique_fd.h"

struct stat;

namespace folvane {

enum class AccessMode {
  ReadOnly,         // a collection may be opened this way and listed
  ReadWrite,        // the file must exist; not a collection
  ReadWriteCreate,  // created when absent, truncated when present
  // Created when absent, left exactly as it is when present: for a caller
  // that found nothing at the path but must not clobber a file that
  // appeared since.
  ReadWriteCreateKeep,
};

struct EntryInfo {
  std::string name;   // last element of the mapped path
  int64_t size = 0;   // bytes as the file system reports them
  uint32_t perm = 0;  // the nine rwx bits
  bool is_collection = false;
  bool is_regular = false;  // a plain file: not a FIFO, socket or device
  int64_t mtime_sec = 0;    // seconds since the epoch, UTC
  int64_t mtime_nsec = 0;   // 0..999999999
  // Identity of the file, so a walk can tell a collection it already stands
  // in (reached again through a link) from a new one.
  uint64_t dev = 0, ino = 0;
};

// Files that no request may reach, under any name: the state database and
// the files SQLite keeps beside it. Each is known by its identity (taken
// when the process starts, so a link or a second hard link in the tree
// names it in vain) and, for the files SQLite has yet to make, by its
// directory's identity and its name.
struct FileIdentity {
  uint64_t dev = 0, ino = 0;
  bool operator==(const FileIdentity&) const = default;
};
struct ProtectedFiles {
  std::vector<FileIdentity> files;
  FileIdentity directory;
  std::vector<std::string> names;  // in directory
  bool Empty() const { return files.empty() && names.empty(); }
};

// What stat(2) reported, named after the last element of path.
EntryInfo EntryInfoFromStat(const struct stat& st, std::string_view path);

enum class SeekFrom { Start, Current, End };

// Whether RenameEntry may replace what is at the new path.
enum class RenameMode { Replace, NoReplace };

// An open file or collection. Owned by whoever opened it; closed by Close()
// or, failing that, by its destructor.
class StoreFile {
 public:
  StoreFile(UniqueFd fd, std::string mapped_path)
      : fd_(std::move(fd)), path_(std::move(mapped_path)) {}
  StoreFile(StoreFile&&) = default;
  StoreFile& operator=(StoreFile&&) = default;

  // Reads up to len bytes at the current position; 0 means the end.
  Result<size_t> Read(char* buf, size_t len);
  // Writes all of the bytes at the current position.
  Status Write(std::string_view data);
  // Moves the position; returns the new offset from the start.
  Result<int64_t> Seek(int64_t offset, SeekFrom whence);
  // Entry names of an open collection, in directory order, without "." and
  // ".." and without the server's own temporary files (IsTemporaryName).
  // Those of them whose process no longer runs (IsStaleTemporary) are
  // removed on the way: nothing else would ever find them. Fails on a file.
  Result<std::vector<std::string>> ListEntries();
  Result<EntryInfo> Examine();
  Status Close();

  // The descriptor, for zero-copy output; still owned by the StoreFile.
  int Fd() const { return fd_.Get(); }
  // The mapped path it was opened by, for messages.
  const std::string& Path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

class DirectoryStore {
 public:
  // root: taken as given; empty means the working directory.
  explicit DirectoryStore(std::string_view root);
  DirectoryStore(const DirectoryStore&) = delete;
  DirectoryStore& operator=(const DirectoryStore&) = delete;

  // One directory at the path (perm masked by umask), flushed to stable
  // storage with its parent before success is reported, so that a
  // collection reported made survives a crash. NotFound when the parent is
  // missing, AlreadyExists when anything is at the path.
  Status MakeCollection(std::string_view path, uint32_t perm);
  // Opens, following links. perm matters only when a file is created.
  // NotFound for a missing file or parent and for a refused name.
  Result<StoreFile> Open(std::string_view path, AccessMode mode,
                         uint32_t perm = 0);
  // Removes a file, a link (never its target) or a whole collection, never
  // following a link below the path's parent (store/remove_tree.h). A
  // missing path counts as removed. InvalidTarget for the root.
  Status RemoveTree(std::string_view path);
  // rename(2) within the root. AlreadyExists when a directory occupies the
  // new path, and with RenameMode::NoReplace when anything does at the
  // moment of the rename (store/exclusive_rename.h); InvalidTarget when
  // either path is the root. Not flushed: see SyncParent.
  Status RenameEntry(std::string_view old_path, std::string_view new_path,
                     RenameMode mode = RenameMode::Replace);
  // Flushes the directory that holds path to stable storage, so that a
  // rename or removal there survives a crash. A directory that may be
  // searched but not read cannot be flushed and is passed over.
  Status SyncParent(std::string_view path);
  // stat(2), following links.
  Result<EntryInfo> Examine(std::string_view path);
  // What tells the file at path from a later one given the same device and
  // inode: its birth time where the file system keeps one, else its inode
  // generation (FS_IOC_GETVERSION) where that can be read; 0 where neither
  // can be had, or when the file found is not the one known as dev and ino.
  uint64_t Birth(std::string_view path, uint64_t dev, uint64_t ino) const;

  // From now on every operation refuses the files given, as NotFound (the
  // client learns nothing of them, as if they were not there).
  void Protect(ProtectedFiles files) { protected_ = std::move(files); }
  bool ProtectsFiles() const { return !protected_.Empty(); }
  // Takes out of names (the entries of the collection at dir) the members
  // the store refuses to reach: for a tree operation they are no members,
  // not listed, copied or walked.
  void DropUnreachable(std::string_view dir,
                       std::vector<std::string>& names) const;

  // The file-system path that a resource path maps to; false for a refused
  // name (a NUL byte) and for a path that reaches a protected file.
  bool MapPath(std::string_view path, std::string* mapped) const;
  const std::string& CleanRoot() const { return clean_root_; }

 private:
  // MapPath without the protection check.
  bool MapName(std::string_view path, std::string* mapped) const;
  bool IsProtected(const std::string& mapped, const struct stat* known) const;

  std::string clean_root_;
  ProtectedFiles protected_;
};

}  // namespace folvane
