// FileReplacement's two ways, each read top to bottom: the look at the
// target, then PrepareRename and CommitRename, or PrepareCopy and
// CommitCopy. Beside the DirectoryStore, since a PUT and a tree copy both
// write files through it.

#include "store/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>

#include "store/content_copy.h"
#include "store/exclusive_rename.h"
#include "store/path_clean.h"
#include "store/temporary_name.h"

namespace folvane {
namespace {

// Where a spool goes when the target's own directory takes no new file.
constexpr char kSpoolFallbackDir[] = "/tmp";
// Tries at a fresh temporary name before giving up; a clash of 64 random
// bits means something else is wrong.
constexpr int kNameTries = 16;

// O_TMPFILE is refused with one of these where the file system or kernel
// lacks it.
bool TmpfileUnsupported(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// An unnamed file only gets a name through /proc (linkat with AT_EMPTY_PATH
// needs a privilege the server should not have). Without /proc it cannot be
// named, so the replacement falls back to a named temporary file.
bool CanNameUnnamedFiles() { return ::access("/proc/self/fd", X_OK) == 0; }

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A temporary file in dir. Unnamed when possible; otherwise under a fresh
// name that is set in *name (and guarded in *guard), or, when keep_name is
// false, removed again at once so that only the descriptor holds the file.
Result<UniqueFd> MakeTemporary(int dir, const std::string& dir_path,
                               mode_t mode, bool allow_unnamed, bool keep_name,
                               std::string* name, LeftoverGuard* guard) {
  name->clear();
  if (allow_unnamed) {
    int fd = OpenAtRetry(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (!TmpfileUnsupported(errno)) {
      return ErrnoStatus(errno, "open", dir_path);
    }
  }
  for (int i = 0; i < kNameTries; ++i) {
    std::string candidate = NewTemporaryName();
    // Armed before the name exists: a signal between the two would leave
    // it behind, and unlinking a name not yet made does no harm.
    *guard = LeftoverGuard::Unlink(dir, candidate);
    int fd = OpenAtRetry(dir, candidate.c_str(),
                         O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) {
      guard->Disarm();
      if (errno == EEXIST) continue;
      return ErrnoStatus(errno, "open", dir_path + "/" + candidate);
    }
    if (keep_name) {
      *name = std::move(candidate);
    } else {
      ::unlinkat(dir, candidate.c_str(), 0);
      guard->Disarm();
    }
    return UniqueFd(fd);
  }
  return ErrnoStatus(EEXIST, "open", dir_path);
}

Status NotRegular(const struct stat& st) {
  return Status(ErrorKind::InvalidTarget,
                S_ISDIR(st.st_mode) ? "a collection" : "not a regular file");
}

// The time asked for by SetModificationTime, if any, on the new content;
// the access time is left alone. Failure is not reported: the caller reads
// the time the file got from its stat.
void ApplyModificationTime(int fd, const std::optional<int64_t>& seconds) {
  if (!seconds) return;
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(*seconds), 0}};
  ::futimens(fd, times);
}

// Tries at judging the target before a lost race is given up as a failure
// (409): each is an lstat and an open, so ten cost nothing next to a PUT.
constexpr int kLookAttempts = 10;

}  // namespace

Result<FileReplacement> FileReplacement::Begin(const DirectoryStore& store,
                                               std::string_view path,
                                               uint32_t create_perm,
                                               ReplaceWhat what) {
  FileReplacement r;
  if (!store.MapPath(path, &r.mapped_)) return Status::NotFound("refused name");
  r.create_perm_ = create_perm;

  // A file that another request removes between the look and the open is
  // met as absent on the next try: the content is then simply new. Where
  // other writers keep replacing the file (several at once, or through a
  // network or FUSE mount, which widens the window) one try may lose the
  // race again, so a few are allowed. A network file system reports a file
  // replaced on the server as a stale handle: that is the same race.
  Result<Look> look = LookAtTarget(r.mapped_, what);
  for (int attempt = 1; !look.Ok(); ++attempt) {
    const int err = look.Error().SysErrno();
    if (attempt == kLookAttempts || (err != ENOENT && err != ESTALE)) {
      return look.Error();
    }
    look = LookAtTarget(r.mapped_, what);
  }
  r.existing_ = look->existing;

  Status opened = r.OpenDirectory();
  if (!opened.Ok()) return opened;
  Status prepared =
      look->dangling_link || look->linked
          ? r.PrepareCopy(std::move(look->file), look->dangling_link)
          : r.PrepareRename(*look);
  if (!prepared.Ok()) return prepared;
  return r;
}

// Judges what stands at the path without changing anything there.
Result<FileReplacement::Look> FileReplacement::LookAtTarget(
    const std::string& mapped, ReplaceWhat what) {
  Look look;
  const char* path = mapped.c_str();
  bool exists = false;
  struct stat st;
  if (what == ReplaceWhat::Entry) {
    // Whatever is at the path is renamed over, so nothing of it is opened.
    if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return NotRegular(st);
    return look;
  }
  if (::lstat(path, &st) == 0) {
    exists = true;
    look.linked = S_ISLNK(st.st_mode);
  } else if (errno != ENOENT) {
    return ErrnoStatus(errno, "lstat", mapped);
  }
  if (look.linked && ::stat(path, &st) != 0) {
    if (errno != ENOENT) return ErrnoStatus(errno, "stat", mapped);
    // A dangling link: its target is made, through the link, at the end.
    look.linked = false;
    look.dangling_link = true;
    return look;
  }
  if (!exists) return look;
  // The type is judged before any open: opening a FIFO for writing waits
  // for a reader, and opening a device may do something by itself.
  if (!S_ISREG(st.st_mode)) return NotRegular(st);
  // A rename needs only the directory's permission; the file itself must
  // be writable by the server, as it would be for writing in place.
  int fd =
      OpenAtRetry(AT_FDCWD, path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus(errno, "open", mapped);
  look.file = UniqueFd(fd);
  if (::fstat(fd, &st) != 0) return ErrnoStatus(errno, "stat", mapped);
  if (!S_ISREG(st.st_mode)) return NotRegular(st);  // swapped meanwhile
  look.existing = EntryInfoFromStat(st, mapped);
  if (st.st_nlink > 1) look.linked = true;
  return look;
}

// Opens the target's directory, which both ways work in.
Status FileReplacement::OpenDirectory() {
  SplitName split = SplitLastElement(mapped_);
  dir_path_ = std::move(split.dir);
  base_ = std::move(split.base);
  int dir = OpenAtRetry(AT_FDCWD, dir_path_.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  dir_syncable_ = dir >= 0;
  if (dir < 0 && errno == EACCES) {
    // A directory that may be searched but not read can still hold the new
    // file; it just cannot be flushed.
    dir = OpenAtRetry(AT_FDCWD, dir_path_.c_str(),
                      O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (dir < 0) return ErrnoStatus(errno, "open", dir_path_);
  dir_ = UniqueFd(dir);
  return Status();
}

// The new file, in the target's directory.
Status FileReplacement::PrepareRename(Look& look) {
  RenameWay way;
  // An existing file's bits are given at the end; 0600 keeps the content
  // private until then.
  mode_t mode = existing_ ? 0600 : static_cast<mode_t>(create_perm_);
  Result<UniqueFd> temp =
      MakeTemporary(dir_.Get(), dir_path_, mode, CanNameUnnamedFiles(),
                    /*keep_name=*/true, &way.temp_name, &way.temp_guard);
  if (!temp.Ok()) {
    // A directory that refuses new entries cannot take a rename, but an
    // existing writable file in it can still be written in place.
    if (!existing_ || temp.Error().Kind() != ErrorKind::PermissionDenied) {
      return temp.Error();
    }
    return PrepareCopy(std::move(look.file), /*make_target=*/false);
  }
  temp_ = std::move(temp).Value();
  // Opened only to prove it writable; the rename never writes into it.
  look.file = UniqueFd();
  way_ = std::move(way);
  return Status();
}

// The spool, which never needs a name, so it can live anywhere.
Status FileReplacement::PrepareCopy(UniqueFd target, bool make_target) {
  std::string unused;
  LeftoverGuard unused_guard;
  Result<UniqueFd> spool = MakeTemporary(dir_.Get(), dir_path_, 0600, true,
                                         false, &unused, &unused_guard);
  if (!spool.Ok()) {
    UniqueFd fallback(OpenAtRetry(AT_FDCWD, kSpoolFallbackDir,
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fallback.Valid()) return spool.Error();
    Result<UniqueFd> other =
        MakeTemporary(fallback.Get(), kSpoolFallbackDir, 0600, true, false,
                      &unused, &unused_guard);
    if (!other.Ok()) return spool.Error();
    spool = std::move(other);
  }
  temp_ = std::move(spool).Value();
  way_ = CopyWay{std::move(target), make_target};
  return Status();
}

FileReplacement::~FileReplacement() {
  RenameWay* way = std::get_if<RenameWay>(&way_);
  if (way == nullptr) return;
  if (!committed_ && !way->temp_name.empty() && dir_.Valid()) {
    ::unlinkat(dir_.Get(), way->temp_name.c_str(), 0);
  }
  way->temp_guard.Disarm();
}

Status FileReplacement::Write(std::string_view data) {
  if (!WriteFully(temp_.Get(), data.data(), data.size())) {
    return ErrnoStatus(errno, "write", dir_path_ + "/(temporary file)");
  }
  written_ += static_cast<int64_t>(data.size());
  return Status();
}

Status FileReplacement::CopyFrom(StoreFile& source) {
  // A second descriptor on the same open file: the copy moves the shared
  // position, which then says how much was written.
  int fd = ::fcntl(temp_.Get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return ErrnoStatus(errno, "dup", dir_path_);
  StoreFile view(UniqueFd(fd), dir_path_ + "/(temporary file)");
  Status s = CopyContent(source, view, mapped_);
  off_t end = ::lseek(temp_.Get(), 0, SEEK_CUR);
  if (end >= 0) written_ = static_cast<int64_t>(end);
  return s;
}

Result<EntryInfo> FileReplacement::Commit(Placement placement) {
  if (placement == Placement::OnlyIfAbsent && existing_) {
    return Status(ErrorKind::AlreadyExists, "open " + mapped_ + ": exists");
  }
  if (RenameWay* way = std::get_if<RenameWay>(&way_)) {
    return CommitRename(*way, placement);
  }
  return CommitCopy(std::get<CopyWay>(way_), placement);
}

// Gives the unnamed temporary file a fresh name in the directory.
Status FileReplacement::NameTemporary(RenameWay& way) {
  std::string proc = ProcFdPath(temp_.Get());
  for (int i = 0; i < kNameTries; ++i) {
    std::string name = NewTemporaryName();
    way.temp_guard = LeftoverGuard::Unlink(dir_.Get(), name);
    if (::linkat(AT_FDCWD, proc.c_str(), dir_.Get(), name.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      way.temp_name = std::move(name);
      return Status();
    }
    way.temp_guard.Disarm();
    if (errno != EEXIST) return ErrnoStatus(errno, "link", dir_path_);
  }
  return ErrnoStatus(EEXIST, "link", dir_path_);
}

// Flushes the new file, names it over the target, flushes the directory.
Result<EntryInfo> FileReplacement::CommitRename(RenameWay& way,
                                                Placement placement) {
  int fd = temp_.Get();
  if (existing_ && ::fchmod(fd, static_cast<mode_t>(existing_->perm)) != 0) {
    return ErrnoStatus(errno, "chmod", mapped_);
  }
  ApplyModificationTime(fd, mtime_sec_);
  // Flushed before it takes the old file's place: after a crash the path
  // holds the old content or the whole new one.
  if (::fsync(fd) != 0) return ErrnoStatus(errno, "sync", mapped_);
  const bool keep = placement == Placement::OnlyIfAbsent;
  if (way.temp_name.empty()) {
    // An unnamed file is named directly: link(2) fails on an existing name,
    // which is what OnlyIfAbsent needs. For a plain replacement a file that
    // appeared meanwhile (or an existing one) is replaced through a
    // temporary name.
    bool named = false;
    if (!existing_) {
      std::string proc = ProcFdPath(fd);
      if (::linkat(AT_FDCWD, proc.c_str(), dir_.Get(), base_.c_str(),
                   AT_SYMLINK_FOLLOW) == 0) {
        named = true;
      } else if (errno != EEXIST || keep) {
        return ErrnoStatus(errno, "link", mapped_);
      }
    }
    if (!named) {
      Status s = NameTemporary(way);
      if (!s.Ok()) return s;
    }
  }
  if (!way.temp_name.empty()) {
    int err = 0;
    if (keep) {
      err = RenameExclusive(dir_.Get(), way.temp_name.c_str(), dir_.Get(),
                            base_.c_str());
    } else if (::renameat(dir_.Get(), way.temp_name.c_str(), dir_.Get(),
                          base_.c_str()) != 0) {
      err = errno;
    }
    Status s;
    if (err != 0) {
      s = ErrnoStatus2(err, "rename", dir_path_ + "/" + way.temp_name, mapped_);
      ::unlinkat(dir_.Get(), way.temp_name.c_str(), 0);
    }
    // Renamed into place, or removed: the new file has no name any more.
    way.temp_name.clear();
    way.temp_guard.Disarm();
    if (!s.Ok()) return s;
  }
  committed_ = true;
  // The new name must survive a crash as well as the content.
  if (dir_syncable_ && ::fsync(dir_.Get()) != 0) {
    return ErrnoStatus(errno, "sync", dir_path_);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoStatus(errno, "stat", mapped_);
  return EntryInfoFromStat(st, mapped_);
}

// Makes the target through a dangling link when it has to, then copies the
// spool into it, flushed, with the space claimed first.
Result<EntryInfo> FileReplacement::CommitCopy(CopyWay& way,
                                              Placement placement) {
  if (way.make_target) {
    // O_EXCL would refuse the dangling link itself, so a target that
    // appeared behind it is looked for first; the moment between the look
    // and the create stays open.
    if (placement == Placement::OnlyIfAbsent) {
      int probe = OpenAtRetry(AT_FDCWD, mapped_.c_str(),
                              O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const int err = errno;
      UniqueFd there(probe);
      if (there.Valid() || err != ENOENT) {
        return Status(ErrorKind::AlreadyExists, "open " + mapped_ + ": exists");
      }
    }
    int fd = OpenAtRetry(AT_FDCWD, mapped_.c_str(),
                         O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         static_cast<mode_t>(create_perm_));
    if (fd < 0) return ErrnoStatus(errno, "open", mapped_);
    way.target = UniqueFd(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return ErrnoStatus(errno, "stat", mapped_);
    if (!S_ISREG(st.st_mode)) return NotRegular(st);
  }
  int fd = way.target.Get();
  // Space first: a full disk then fails before the old content is touched.
  if (written_ > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, written_) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return ErrnoStatus(errno, "write", mapped_);
  }
  Status s = CopyContentFromStart(temp_.Get(), fd, written_, mapped_);
  if (!s.Ok()) return s;
  if (::ftruncate(fd, static_cast<off_t>(written_)) != 0) {
    return ErrnoStatus(errno, "truncate", mapped_);
  }
  // Every write above moved the time; the one asked for comes last.
  ApplyModificationTime(fd, mtime_sec_);
  if (::fsync(fd) != 0) return ErrnoStatus(errno, "sync", mapped_);
  committed_ = true;
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoStatus(errno, "stat", mapped_);
  EntryInfo info = EntryInfoFromStat(st, mapped_);
  s = way.target.Close();
  if (!s.Ok()) return ErrnoStatus(s.SysErrno(), "close", mapped_);
  return info;
}

}  // namespace folvane
