#include "store/exclusive_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace folvane {
namespace {

// The fallback for a directory, or a file that cannot be hard-linked.
int LookThenRename(int old_dir, const char* old_name, int new_dir,
                   const char* new_name) {
  struct stat st;
  if (::fstatat(new_dir, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(old_dir, old_name, new_dir, new_name) == 0 ? 0 : errno;
}

}  // namespace

int RenameExclusive(int old_dir, const char* old_name, int new_dir,
                    const char* new_name) {
  if (::renameat2(old_dir, old_name, new_dir, new_name, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL) return errno;
  struct stat st;
  if (::fstatat(old_dir, old_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    return LookThenRename(old_dir, old_name, new_dir, new_name);
  }
  // Without AT_SYMLINK_FOLLOW a link is linked as the link itself.
  if (::linkat(old_dir, old_name, new_dir, new_name, 0) != 0) {
    int err = errno;
    if (err == EEXIST || err == ENOENT || err == ENOTDIR || err == EACCES)
      return err;
    // A file system without hard links (or one that refuses this one).
    return LookThenRename(old_dir, old_name, new_dir, new_name);
  }
  if (::unlinkat(old_dir, old_name, 0) != 0) {
    int err = errno;
    ::unlinkat(new_dir, new_name, 0);
    return err;
  }
  return 0;
}

}  // namespace folvane
