// The readdir loop itself and the DIR* owner, which nothing outside this
// file needs: callers hand in a descriptor they keep.

#include "store/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "util/unique_fd.h"

namespace folvane {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

Status ListDirectoryNames(int fd, std::string_view path, ListFrom from,
                          std::string_view open_call,
                          std::vector<std::string>* names) {
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup.Valid()) return ErrnoStatus(errno, open_call, path);
  DIR* raw = ::fdopendir(dup.Get());
  if (raw == nullptr) return ErrnoStatus(errno, open_call, path);
  dup.Release();
  DirHandle dir(raw);
  if (from == ListFrom::Start) ::rewinddir(raw);
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(raw);
    if (ent == nullptr) {
      if (errno != 0) return ErrnoStatus(errno, "readdirent", path);
      return Status();
    }
    const char* n = ent->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
      continue;
    }
    names->emplace_back(n);
  }
}

}  // namespace folvane
