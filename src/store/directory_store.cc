// DirectoryStore and StoreFile: path mapping and the five operations on one
// mapped path; listing, removal and content copies live in their own files
// (dir_listing.cc, remove_tree.cc, content_copy.cc), which this one calls.

#include "store/directory_store.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "store/dir_listing.h"
#include "store/exclusive_rename.h"
#include "store/path_clean.h"
#include "store/remove_tree.h"
#include "store/temporary_name.h"

namespace folvane {
namespace {

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

Status RefusedName() { return Status::NotFound("refused name"); }

// fsync of a directory by its file-system path. A directory the server may
// not read cannot be opened to be flushed; one on a file system that flushes
// no directories reports EINVAL. Neither is a failure of the operation.
Status SyncDirectory(const std::string& path) {
  int fd =
      OpenAtRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES) return Status();
    return ErrnoStatus(errno, "open", path);
  }
  UniqueFd dir(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) {
    return ErrnoStatus(errno, "sync", path);
  }
  return Status();
}

// Removes the server's leftovers of processes that no longer run from the
// directory open as fd (whose path is path), among names just listed.
void SweepStale(int fd, const std::string& path,
                const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (!IsTemporaryName(n) || !IsStaleTemporary(n)) continue;
    // A set-aside destination may be a collection.
    if (::unlinkat(fd, n.c_str(), 0) != 0 &&
        (errno == EISDIR || errno == EPERM))
      RemoveTreeAt(path + "/" + n).IgnoreError();
  }
}

}  // namespace

EntryInfo EntryInfoFromStat(const struct stat& st, std::string_view path) {
  EntryInfo info;
  info.name = std::string(LastElement(path));
  info.size = static_cast<int64_t>(st.st_size);
  info.perm = static_cast<uint32_t>(st.st_mode) & 0777u;
  info.is_collection = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  info.dev = static_cast<uint64_t>(st.st_dev);
  info.ino = static_cast<uint64_t>(st.st_ino);
  return info;
}

// ---- StoreFile ----

Result<size_t> StoreFile::Read(char* buf, size_t len) {
  long n = ReadRetry(fd_.Get(), buf, len);
  if (n < 0) return ErrnoStatus(errno, "read", path_);
  return static_cast<size_t>(n);
}

Status StoreFile::Write(std::string_view data) {
  if (!WriteFully(fd_.Get(), data.data(), data.size())) {
    return ErrnoStatus(errno, "write", path_);
  }
  return Status();
}

Result<int64_t> StoreFile::Seek(int64_t offset, SeekFrom whence) {
  int w = whence == SeekFrom::Start     ? SEEK_SET
          : whence == SeekFrom::Current ? SEEK_CUR
                                        : SEEK_END;
  off_t pos = ::lseek(fd_.Get(), static_cast<off_t>(offset), w);
  if (pos < 0) return ErrnoStatus(errno, "seek", path_);
  return static_cast<int64_t>(pos);
}

Result<std::vector<std::string>> StoreFile::ListEntries() {
  // Read from the start: the same handle may have been listed before.
  std::vector<std::string> names;
  Status s = ListDirectoryNames(fd_.Get(), path_, ListFrom::Start, "readdirent",
                                &names);
  if (!s.Ok()) return s;
  SweepStale(fd_.Get(), path_, names);
  std::erase_if(names, [](const std::string& n) { return IsTemporaryName(n); });
  return names;
}

Result<EntryInfo> StoreFile::Examine() {
  struct stat st;
  if (::fstat(fd_.Get(), &st) != 0) return ErrnoStatus(errno, "stat", path_);
  return EntryInfoFromStat(st, path_);
}

Status StoreFile::Close() {
  Status s = fd_.Close();
  if (!s.Ok()) return ErrnoStatus(s.SysErrno(), "close", path_);
  return s;
}

// ---- DirectoryStore ----

DirectoryStore::DirectoryStore(std::string_view root)
    : clean_root_(CleanPath(root)) {}

void DirectoryStore::DropUnreachable(std::string_view dir,
                                     std::vector<std::string>& names) const {
  if (!ProtectsFiles()) return;
  std::string mapped;
  std::erase_if(names, [&](const std::string& name) {
    return !MapPath(JoinPath(dir, name), &mapped);
  });
}

bool DirectoryStore::MapPath(std::string_view path, std::string* mapped) const {
  return MapName(path, mapped) &&
         (protected_.Empty() || !IsProtected(*mapped, nullptr));
}

bool DirectoryStore::MapName(std::string_view path, std::string* mapped) const {
  if (path.find('\0') != std::string_view::npos) return false;
  std::string rel = CleanResourcePath(path);
  if (rel == "/") {
    *mapped = clean_root_;
  } else if (clean_root_ == "/") {
    *mapped = std::move(rel);
  } else if (clean_root_ == ".") {
    *mapped = rel.substr(1);
  } else {
    // Both parts are clean and rel holds no "." or ".." elements, so the
    // join is clean too.
    mapped->assign(clean_root_).append(rel);
  }
  return true;
}

// Followed through links, as every operation but removal follows them: a
// link in the tree that names the database is refused like the database.
// A name that does not exist yet is judged by its directory, so that no
// request makes a file where SQLite would look for its own. known is what
// stat(2) already said of mapped, or null to ask it here.
bool DirectoryStore::IsProtected(const std::string& mapped,
                                 const struct stat* known) const {
  struct stat st;
  if (known == nullptr && ::stat(mapped.c_str(), &st) == 0) known = &st;
  if (known != nullptr) {
    FileIdentity id{static_cast<uint64_t>(known->st_dev),
                    static_cast<uint64_t>(known->st_ino)};
    for (const FileIdentity& f : protected_.files) {
      if (f == id) return true;
    }
  }
  SplitName split = SplitLastElement(mapped);
  bool named = false;
  for (const std::string& n : protected_.names)
    named = named || n == split.base;
  if (!named) return false;
  if (::stat(split.dir.c_str(), &st) != 0) return false;
  return FileIdentity{static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino)} == protected_.directory;
}

Status DirectoryStore::MakeCollection(std::string_view path, uint32_t perm) {
  std::string mapped;
  if (!MapPath(path, &mapped)) return RefusedName();
  if (::mkdir(mapped.c_str(), static_cast<mode_t>(perm)) != 0) {
    return ErrnoStatus(errno, "mkdir", mapped);
  }
  // The new directory's own inode, then the entry that names it.
  Status synced = SyncDirectory(mapped);
  if (!synced.Ok()) return synced;
  return SyncDirectory(SplitLastElement(mapped).dir);
}

Result<StoreFile> DirectoryStore::Open(std::string_view path, AccessMode mode,
                                       uint32_t perm) {
  std::string mapped;
  if (!MapPath(path, &mapped)) return RefusedName();
  int flags = O_CLOEXEC;
  switch (mode) {
    case AccessMode::ReadOnly:
      // Non-blocking, so that a FIFO in the tree (which a reader would wait
      // on for a writer forever) opens at once and reads as empty. Regular
      // files and directories ignore the flag.
      flags |= O_RDONLY | O_NONBLOCK;
      break;
    case AccessMode::ReadWrite:
      flags |= O_RDWR;
      break;
    case AccessMode::ReadWriteCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case AccessMode::ReadWriteCreateKeep:
      flags |= O_RDWR | O_CREAT;
      break;
  }
  int fd = OpenAtRetry(AT_FDCWD, mapped.c_str(), flags, perm);
  if (fd < 0) return ErrnoStatus(errno, "open", mapped);
  return StoreFile(UniqueFd(fd), std::move(mapped));
}

Status DirectoryStore::RemoveTree(std::string_view path) {
  std::string mapped;
  if (!MapPath(path, &mapped)) return RefusedName();
  if (mapped == clean_root_) {
    return Status(ErrorKind::InvalidTarget, "refusing to remove the root");
  }
  return RemoveTreeAt(mapped);
}

Status DirectoryStore::RenameEntry(std::string_view old_path,
                                   std::string_view new_path, RenameMode mode) {
  std::string from, to;
  if (!MapPath(old_path, &from) || !MapPath(new_path, &to)) {
    return RefusedName();
  }
  if (from == clean_root_ || to == clean_root_) {
    return Status(ErrorKind::InvalidTarget, "refusing to rename the root");
  }
  // rename(2) would replace an empty directory at the target; the store
  // only lets a rename replace files, so check first.
  struct stat to_st;
  if (::stat(to.c_str(), &to_st) == 0 && S_ISDIR(to_st.st_mode)) {
    struct stat from_st;
    if (::stat(from.c_str(), &from_st) != 0 || from_st.st_dev != to_st.st_dev ||
        from_st.st_ino != to_st.st_ino) {
      return ErrnoStatus2(EEXIST, "rename", from, to);
    }
  }
  if (mode == RenameMode::NoReplace) {
    int err = RenameExclusive(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
    if (err != 0) return ErrnoStatus2(err, "rename", from, to);
    return Status();
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return ErrnoStatus2(errno, "rename", from, to);
  }
  return Status();
}

Status DirectoryStore::SyncParent(std::string_view path) {
  std::string mapped;
  if (!MapPath(path, &mapped)) return RefusedName();
  if (mapped == clean_root_) return Status();
  return SyncDirectory(SplitLastElement(mapped).dir);
}

Result<EntryInfo> DirectoryStore::Examine(std::string_view path) {
  std::string mapped;
  if (!MapName(path, &mapped)) return RefusedName();
  // The one stat serves the protection check too: a listing examines
  // every member.
  struct stat st;
  const bool found = ::stat(mapped.c_str(), &st) == 0;
  const int err = errno;
  if (!protected_.Empty() && IsProtected(mapped, found ? &st : nullptr)) {
    return RefusedName();
  }
  if (!found) return ErrnoStatus(err, "stat", mapped);
  return EntryInfoFromStat(st, mapped);
}

uint64_t DirectoryStore::Birth(std::string_view path, uint64_t dev,
                               uint64_t ino) const {
  // No protection check: only the file already known as dev and ino
  // answers, and the caller knows it from a check of its own.
  std::string mapped;
  if (!MapName(path, &mapped)) return 0;
  struct statx stx;
  if (::statx(AT_FDCWD, mapped.c_str(), AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0 ||
      makedev(stx.stx_dev_major, stx.stx_dev_minor) != dev ||
      stx.stx_ino != ino) {
    return 0;
  }
  if ((stx.stx_mask & STATX_BTIME) != 0) {
    return static_cast<uint64_t>(stx.stx_btime.tv_sec) * 1000000000u +
           stx.stx_btime.tv_nsec;
  }
  // The generation needs an open file. Only files and directories are
  // opened, without blocking: opening a FIFO or a device may wait or act.
  if (!S_ISREG(stx.stx_mode) && !S_ISDIR(stx.stx_mode)) return 0;
  UniqueFd fd(
      ::open(mapped.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                 (S_ISDIR(stx.stx_mode) ? O_DIRECTORY : 0)));
  // The request is declared with a long: FUSE has its daemon fill that
  // many bytes, where ext4 and others write an int at the start. Room for
  // the long, then, and the int at its start read.
  alignas(long) unsigned char version[sizeof(long)] = {};
  if (!fd.Valid() || ::ioctl(fd.Get(), FS_IOC_GETVERSION, version) != 0) {
    return 0;
  }
  int generation = 0;
  std::memcpy(&generation, version, sizeof generation);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
    return 0;
  }
  return static_cast<uint32_t>(generation);
}

}  // namespace folvane
