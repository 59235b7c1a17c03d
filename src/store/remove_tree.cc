// Depth-first removal over open directory descriptors, as `rm -r` does it;
// apart from directory_store.cc, which calls it for RemoveTree and for the
// sweep of stale leftovers, both of which remove by mapped path.
//
// Removing by path name ("root/a/b/c") would resolve every element again
// for each entry: if a local process replaced "a/b" by a link to some other
// directory between the listing and the unlink, the removal would carry on
// in that directory, outside the served tree. Here each directory is opened
// once, with O_NOFOLLOW and O_DIRECTORY, relative to its parent's open
// descriptor, and every entry is examined, unlinked or opened relative to
// the descriptor of the directory it was listed in. A swap after the open
// does not matter (the descriptor still names the directory that was
// listed); a swap before it makes the open fail instead of following.
//
// The client decides how deep a tree is (MKCOL, MOVE), so the walk keeps an
// explicit stack rather than recursing, and it does not keep a descriptor
// for every level: a tree a thousand levels deep would run into the
// common limit of 1024 open files. Only the innermost levels (a window of
// open_window) stay open. A level that fell out of the window is opened
// again, when the walk climbs back to it, as ".." of the level below it,
// which is open: ".." is never a link, and the directory it gives is
// compared (device and inode) with the one that was listed there. Should a
// local process have moved a directory of the tree elsewhere meanwhile,
// the two differ and the removal stops there instead of going on in a
// directory it never meant to touch.

#include "store/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/dir_listing.h"
#include "store/path_clean.h"
#include "util/unique_fd.h"

namespace folvane {
namespace {

// One directory being emptied.
struct Frame {
  UniqueFd fd;  // closed while the level is outside the open window
  uint64_t dev = 0, ino = 0;       // the directory that was listed
  std::string name;                // its name in the directory above
  std::vector<std::string> names;  // entries still to remove
  Status first_error;              // first failure met below it
};

// The path of child below the stack's innermost directory, for messages
// only: built when a failure is recorded, since keeping it per level would
// cost memory quadratic in the depth.
std::string PathOf(const std::string& top, const std::vector<Frame>& stack,
                   std::string_view child) {
  std::string path = top;
  for (size_t i = 1; i < stack.size(); ++i)
    path.append("/").append(stack[i].name);
  if (!child.empty()) path.append("/").append(child);
  return path;
}

void Note(Status* first, Status failure) {
  if (first->Ok()) *first = std::move(failure);
}

// Removes the entry name of the directory dir_fd when it is not a
// directory; a directory is opened and returned instead, to be emptied
// first. Failures go to *error. path_of gives the entry's path for a
// message.
template <typename PathFn>
std::optional<Frame> RemoveOrDescend(int dir_fd, std::string name,
                                     Status* error, PathFn path_of) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT && error->Ok()) {
      *error = ErrnoStatus(errno, "lstat", path_of(name));
    }
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT &&
        error->Ok()) {
      *error = ErrnoStatus(errno, "unlink", path_of(name));
    }
    return std::nullopt;
  }
  // O_NOFOLLOW: should the directory have been swapped for a link since the
  // fstatat, the open fails (ELOOP or ENOTDIR) rather than follow it.
  // O_NONBLOCK: should it have become a FIFO, the open must not wait.
  int fd =
      OpenAtRetry(dir_fd, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && error->Ok()) {
      *error = ErrnoStatus(errno, "open", path_of(name));
    }
    return std::nullopt;
  }
  Frame frame;
  frame.fd = UniqueFd(fd);
  if (::fstat(fd, &st) != 0) {
    if (error->Ok()) *error = ErrnoStatus(errno, "stat", path_of(name));
    return std::nullopt;
  }
  frame.dev = static_cast<uint64_t>(st.st_dev);
  frame.ino = static_cast<uint64_t>(st.st_ino);
  // An unlistable or half-listed directory is still tried: what could be
  // listed is removed, and the final unlinkat succeeds if it was empty.
  frame.first_error = ListDirectoryNames(fd, path_of(name), ListFrom::Position,
                                         "open", &frame.names);
  frame.name = std::move(name);
  return frame;
}

// Opens the directory above the open directory child_fd through "..", and
// checks that it is the directory recorded in above.
Status Reopen(int child_fd, Frame* above, const std::string& path) {
  int fd =
      OpenAtRetry(child_fd, "..",
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus(errno, "open", path);
  UniqueFd reopened(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoStatus(errno, "stat", path);
  if (static_cast<uint64_t>(st.st_dev) != above->dev ||
      static_cast<uint64_t>(st.st_ino) != above->ino) {
    return Status(ErrorKind::IoError,
                  "remove " + path + ": moved while it was being removed");
  }
  above->fd = std::move(reopened);
  return Status();
}

}  // namespace

Status RemoveTreeAt(const std::string& mapped_path, size_t open_window) {
  if (open_window == 0) open_window = 1;
  // The mapped path is clean and never the root, so its last element is a
  // real name (never "." or "..").
  SplitName split = SplitLastElement(mapped_path);
  const std::string& parent_path = split.dir;
  std::string& top_name = split.base;
  int parent_fd = OpenAtRetry(AT_FDCWD, parent_path.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (parent_fd < 0) {
    // No parent, no entry: that counts as removed.
    if (errno == ENOENT) return Status();
    return ErrnoStatus(errno, "open", parent_path);
  }
  UniqueFd parent(parent_fd);

  std::vector<Frame> stack;
  // The open levels are stack[lowest_open..]: a level is closed when it
  // falls out of the window below, and opened again, by Reopen, when it is
  // the innermost level once more.
  size_t lowest_open = 0;
  Status result;
  std::optional<Frame> top =
      RemoveOrDescend(parent.Get(), top_name, &result,
                      [&](std::string_view) { return mapped_path; });
  if (top) stack.push_back(std::move(*top));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.names.empty()) {
      std::string child = std::move(f.names.back());
      f.names.pop_back();
      std::optional<Frame> below =
          RemoveOrDescend(f.fd.Get(), std::move(child), &f.first_error,
                          [&](std::string_view name) {
                            return PathOf(mapped_path, stack, name);
                          });
      // f is not used past this push, which may move the frames.
      if (below) {
        stack.push_back(std::move(*below));
        if (stack.size() - lowest_open > open_window) {
          stack[lowest_open++].fd = UniqueFd();
        }
      }
      continue;
    }
    // All entries tried: remove the directory itself, from the one above.
    if (stack.size() > 1 && !stack[stack.size() - 2].fd.Valid()) {
      Status reopened = Reopen(f.fd.Get(), &stack[stack.size() - 2],
                               PathOf(mapped_path, stack, ".."));
      if (!reopened.Ok()) {
        Note(&result, std::move(reopened));
        return result;
      }
      lowest_open = stack.size() - 2;
    }
    f.fd = UniqueFd();
    int above =
        stack.size() > 1 ? stack[stack.size() - 2].fd.Get() : parent.Get();
    Status err;
    if (::unlinkat(above, f.name.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT) {
      err = f.first_error.Ok()
                ? ErrnoStatus(errno, "remove", PathOf(mapped_path, stack, ""))
                : std::move(f.first_error);
    }
    stack.pop_back();
    if (!err.Ok())
      Note(stack.empty() ? &result : &stack.back().first_error, std::move(err));
  }
  return result;
}

}  // namespace folvane
