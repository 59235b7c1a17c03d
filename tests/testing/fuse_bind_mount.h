#pragma once
// A FUSE bind mount of a directory (bindfs), for tests of what folvane
// does on a file system another host could share: the mount is a FUSE file
// system with a device number of its own, as a second host's mount of the
// same tree would have. bindfs runs in the foreground as a child of the
// test and is stopped by its PID when the mount goes away.
//
// Where bindfs or FUSE is missing (no /dev/fuse in a container), Mounted()
// is false and Reason() says why, for the test to skip with.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace folvane::testing {

inline constexpr long kFuseSuperMagic = 0x65735546;

class FuseBindMount {
 public:
  // Mounts source on mount_point (an empty directory).
  FuseBindMount(const std::string& source, const std::string& mount_point)
      : point_(mount_point) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    const char* bindfs = nullptr;
    for (const char* p : {"/usr/bin/bindfs", "/usr/local/bin/bindfs"}) {
      if (::access(p, X_OK) == 0) bindfs = p;
    }
    if (bindfs == nullptr) {
      reason_ = "bindfs is not installed (apt-get install bindfs)";
      return;
    }
    std::string src = source, dst = mount_point;
    char* argv[] = {const_cast<char*>(bindfs), const_cast<char*>("-f"),
                    src.data(), dst.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, bindfs, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      reason_ = std::string("spawn bindfs: ") + std::strerror(rc);
      return;
    }
    for (int i = 0; i < 250; ++i) {
      struct statfs fs;
      if (::statfs(point_.c_str(), &fs) == 0 && fs.f_type == kFuseSuperMagic) {
        mounted_ = true;
        return;
      }
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        reason_ = "bindfs exited without mounting (FUSE refused here?)";
        return;
      }
      ::usleep(20000);
    }
    reason_ = "bindfs did not mount within 5 s";
  }
  ~FuseBindMount() {
    if (mounted_ && ::umount2(point_.c_str(), 0) != 0) {
      ::umount2(point_.c_str(), MNT_DETACH);
    }
    if (pid_ <= 0) return;
    // Unmounted, bindfs ends by itself; by its PID if it does not.
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(20000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FuseBindMount(const FuseBindMount&) = delete;
  FuseBindMount& operator=(const FuseBindMount&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string point_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace folvane::testing
